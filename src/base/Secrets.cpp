/*
 * Keeps secrets in a memory cache backed by the desktop keychain. At start-up load() blocks on one
 * keychain job after another and moves clear copies out of the plain settings; later changes hit
 * the cache first and reach the keychain through background jobs counted in pending_. The first
 * outcome settles state_: from Unknown it becomes Available or MemoryOnly and then stays, and
 * MemoryOnly starts no further keychain jobs. flush() waits for the background jobs before exit.
 */
#include "Secrets.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <type_traits>

#include "Constants.h"
#include "Log.h"

namespace pl {
namespace {

constexpr int kAnswerCapMs = 5000;

// The initial values describe a timeout, so a job that has not reported by then counts as a
// failure in noteOutcome().
struct Outcome {
    int error = QKeychain::OtherError;
    QString errorText = QStringLiteral("no answer from the secret store within 5 s");
    QString data;
};

template <typename JobT>
JobT* makeJob(const QString& key) {
    auto* job = new JobT(QString::fromLatin1(SECRET_SERVICE));
    job->setAutoDelete(true);
    job->setInsecureFallback(false);  // never fall back to a plain-text file
    job->setKey(key);
    return job;
}

// Runs one job to completion on a local event loop. A job that outlives the
// cap finishes (and deletes itself) later with nobody listening.
template <typename JobT>
Outcome runBlocking(JobT* job) {
    Outcome out;
    bool done = false;
    QEventLoop loop;
    // The loop is the connection's context: once this function returns and destroys it, a late
    // finish can no longer write to the locals captured by reference.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job*) {
        done = true;
        out.error = job->error();
        out.errorText = job->errorString();
        if constexpr (std::is_same_v<JobT, QKeychain::ReadPasswordJob>) out.data = job->textData();
        loop.quit();
    });
    QTimer::singleShot(kAnswerCapMs, &loop, &QEventLoop::quit);
    job->start();
    // A job may finish inside start(), before the loop runs; that quit() would be lost and exec()
    // would sit out the whole cap.
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    return out;
}

QSettings plainStore() {
    return QSettings(QString::fromLatin1(ORG_NAME), QString::fromLatin1(APP_NAME));
}

}  // namespace

SecretStore::SecretStore(LogSink sink, QObject* parent)
    : QObject(parent),
      log_(sink ? std::move(sink) : LogSink([](std::string_view m) { pl::log(m); })) {}

void SecretStore::load() {
    for (const char* key : {KEY_ROOM_PW, KEY_TOKEN}) migrateOrRead(QString::fromLatin1(key));
}

void SecretStore::migrateOrRead(const QString& key) {
    QSettings plain = plainStore();
    if (plain.contains(key)) {
        // Left by an older version. Drop the clear copy only once the keychain
        // holds it, so a failure loses nothing.
        const QString v = plain.value(key).toString();
        cache_.insert(key, v);
        // The clear copy stays in the settings, so a later run can try the move again.
        if (state_ == State::MemoryOnly) return;
        auto* job = makeJob<QKeychain::WritePasswordJob>(key);
        job->setTextData(v);
        const Outcome out = runBlocking(job);
        // noteOutcome() also accepts EntryNotFound, so the clear copy goes only on a real NoError.
        if (noteOutcome(out.error, out.errorText, key, "move") && out.error == QKeychain::NoError) {
            plain.remove(key);
            plain.sync();
        }
        return;
    }
    if (state_ == State::MemoryOnly) return;
    const Outcome out = runBlocking(makeJob<QKeychain::ReadPasswordJob>(key));
    if (noteOutcome(out.error, out.errorText, key, "read") && out.error == QKeychain::NoError) {
        cache_.insert(key, out.data);
    }
}

bool SecretStore::noteOutcome(int error, const QString& errorText, const QString& key,
                              const char* what) {
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
        if (state_ == State::Unknown) state_ = State::Available;
        return true;
    }
    if (state_ == State::Unknown) {
        state_ = State::MemoryOnly;
        log_(("secret store unavailable, secrets kept in memory for this session: " + errorText)
                 .toStdString());
    } else if (state_ == State::Available) {
        log_(QStringLiteral("secret store could not %1 %2: %3")
                 .arg(QLatin1String(what), key, errorText)
                 .toStdString());
    }
    return false;
}

QString SecretStore::value(const QString& key) const {
    return cache_.value(key);
}

void SecretStore::set(const QString& key, const QString& value) {
    cache_.insert(key, value);
    if (state_ == State::MemoryOnly) {
        emit notStored(key);
        return;
    }
    auto* job = makeJob<QKeychain::WritePasswordJob>(key);
    job->setTextData(value);
    startBackground(job, key, "write");
}

void SecretStore::remove(const QString& key) {
    cache_.remove(key);
    // A clear copy from an older version must not outlive an explicit removal.
    QSettings plain = plainStore();
    if (plain.contains(key)) {
        plain.remove(key);
        plain.sync();
    }
    if (state_ == State::MemoryOnly) return;
    startBackground(makeJob<QKeychain::DeletePasswordJob>(key), key, "delete");
}

// Counts the job before start(), since it may finish at once, and emits settled when the count
// returns to 0. The handler keeps only the pointer `what`, so pass a string literal.
void SecretStore::startBackground(QKeychain::Job* job, const QString& key, const char* what) {
    ++pending_;
    connect(job, &QKeychain::Job::finished, this, [this, key, what](QKeychain::Job* j) {
        const bool answered = noteOutcome(j->error(), j->errorString(), key, what);
        const bool stored = answered && j->error() == QKeychain::NoError;
        if (!stored && qstrcmp(what, "write") == 0) emit notStored(key);
        if (--pending_ == 0) emit settled();
    });
    job->start();
}

// settled fires only on the drop to 0, so with nothing pending, waiting for it would run into the
// cap. The count, not what ended the loop, decides the result.
bool SecretStore::flush() {
    if (pending_ == 0) return true;
    QEventLoop loop;
    connect(this, &SecretStore::settled, &loop, &QEventLoop::quit);
    QTimer::singleShot(kAnswerCapMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return pending_ == 0;
}

}  // namespace pl
