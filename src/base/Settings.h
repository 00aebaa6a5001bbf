#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace pl {

// Titles shown for "follow the system's default device".
QString defaultInputTitle();
QString defaultOutputTitle();
// Title of the input item that captures what the computer plays.
QString systemInputTitle();

// The stored input device if it is still offered, else the system default.
QString resolveInputTitle(const QString& stored, const QStringList& offered);

// User-visible computer name: PRETTY_HOSTNAME from the machine-info text,
// else the host name, else "Mac".
QString deviceNameFrom(const QString& machineInfo, const QString& hostName);
// deviceNameFrom() over /etc/machine-info and the system host name.
QString systemDeviceName();

// Typed view of the plain (non-secret) preferences. A stored value of the
// wrong type reads as absent; numbers are clamped to their valid range.
// Secrets live in SecretStore, never here.
class Settings {
public:
    // The send frame lengths offered, in ms, the default first.
    static constexpr double kFrameLengthsMs[] = {20, 10, 5, 2.5};

    using NameSource = std::function<QString()>;
    explicit Settings(NameSource deviceName = systemDeviceName);

    // Empty stored text reads as the default for these four.
    QString room() const;    // "pl_room", default "main"
    QString name() const;    // "pl_name", default: device name
    QString input() const;   // "pl_in", default defaultInputTitle()
    QString output() const;  // "pl_out", default defaultOutputTitle()
    void setRoom(const QString& v);
    void setName(const QString& v);
    void setInput(const QString& v);
    void setOutput(const QString& v);

    int format() const;      // "pl_fmt", 0..3, default 1
    int sampleRate() const;  // "pl_sr", 0..2, default 1
    double gain() const;     // "pl_gain" percent, (0, 300], default 100
    double volume() const;   // "pl_vol" percent, (0, 200], default 100
    // "pl_jb": how the receive buffer is run, "auto" (default) or "fixed";
    // anything else reads as "auto".
    QString bufferMode() const;
    // "pl_frame": send frame length in ms, one of 20 (default), 10, 5, 2.5.
    double frameMs() const;
    void setFormat(int v);
    void setSampleRate(int v);
    void setBufferMode(const QString& v);
    void setFrameMs(double v);
    void setGain(double v);
    void setVolume(double v);

    QString user() const;    // "pl_user"
    double quota() const;    // "pl_quota"
    double used() const;     // "pl_used"
    QString nick() const;    // "pl_nick"
    QString avatar() const;  // "pl_av"
    void setUser(const QString& v);
    void setQuota(double v);
    void setUsed(double v);
    void setNick(const QString& v);
    void setAvatar(const QString& v);
    // Removes the saved quota, used, nickname and avatar ("pl_user" stays).
    void forgetAccount();

    // Invitation defaults; nullopt when never chosen. Setting nullopt forgets.
    std::optional<int> inviteTtl() const;   // "pl_inv_ttl"
    std::optional<int> inviteUses() const;  // "pl_inv_uses"
    void setInviteTtl(std::optional<int> v);
    void setInviteUses(std::optional<int> v);

    // A member's volume on our side, by the name the room shows for them:
    // percent 0..200 in "pl_member_vol/<name>" (default 100) and a local mute
    // in "pl_member_mute/<name>". Names are percent-encoded in the keys, so
    // any name is a single key. The defaults are stored as no keys at all.
    int memberVolume(const QString& name) const;
    bool memberMuted(const QString& name) const;
    void setMemberVolume(const QString& name, int percent, bool muted);

    // "pl_mix_self": whether the room's mix node carries our own voice (default on).
    bool mixSelf() const;
    void setMixSelf(bool on);
    // "pl_rec_dir": where recordings go, default <music folder>/Vantre.
    QString recordDir() const;
    void setRecordDir(const QString& dir);
    // "pl_rec_format": "wav" (default) or "flac"; anything else reads as "wav".
    QString recordFormat() const;
    void setRecordFormat(const QString& format);

    void sync();

private:
    std::optional<QString> text(const char* key) const;
    std::optional<int> integer(const char* key) const;
    std::optional<double> number(const char* key) const;

    QSettings store_;
    NameSource deviceName_;
};

}  // namespace pl
