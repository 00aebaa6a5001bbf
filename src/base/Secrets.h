#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <string_view>

namespace QKeychain {
class Job;
}

namespace pl {

inline constexpr const char* SECRET_SERVICE = "com.kelvra.voiceclient";
inline constexpr const char* KEY_ROOM_PW = "pl_pw";
inline constexpr const char* KEY_TOKEN = "pl_token";

// Room password and login token, kept in the desktop keychain and cached in
// memory. If no keychain answers, the store runs memory-only for the session:
// values never go to disk in the clear.
class SecretStore : public QObject {
    Q_OBJECT
public:
    using LogSink = std::function<void(std::string_view)>;

    // sink receives diagnostic lines (never secret values); defaults to pl::log.
    explicit SecretStore(LogSink sink = {}, QObject* parent = nullptr);

    // Blocking (at most 5 s per keychain call); call once at start-up on the
    // main thread. Moves values older versions left in the plain settings into
    // the keychain, then fills the cache.
    void load();

    QString value(const QString& key) const;
    // Cache changes at once; the keychain is updated in the background.
    void set(const QString& key, const QString& value);
    void remove(const QString& key);

    // Waits (at most 5 s) for background keychain updates; call before
    // quitting. True when none is left pending.
    bool flush();

    bool memoryOnly() const { return state_ == State::MemoryOnly; }

signals:
    // All background keychain updates have finished.
    void settled();
    // A value set for `key` lives in memory only: the keychain refused the
    // write, or no keychain answers at all.
    void notStored(const QString& key);

private:
    enum class State { Unknown, Available, MemoryOnly };

    void migrateOrRead(const QString& key);
    // Records whether the keychain answered; returns true when it did.
    bool noteOutcome(int error, const QString& errorText, const QString& key, const char* what);
    void startBackground(QKeychain::Job* job, const QString& key, const char* what);

    LogSink log_;
    QHash<QString, QString> cache_;
    State state_ = State::Unknown;
    int pending_ = 0;
};

}  // namespace pl
