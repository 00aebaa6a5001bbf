/*
 * Reads and writes the plain preferences through one QSettings store and works out a name for this
 * computer. Typed getters go through text(), integer() or number(), which turn a missing or
 * unusable value into nullopt, and then apply a default, a clamp or a list of allowed values.
 * Apart from setMemberVolume(), setters store a value as given, so ranges are enforced on reading.
 * The device name functions feed name() through deviceName_ when no name is stored.
 */
#include "Settings.h"

#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <QSysInfo>
#include <algorithm>
#include <cmath>

#include "Constants.h"

namespace pl {
namespace {

// machine-info uses shell-style assignments: KEY=value, KEY="v", KEY='v'.
QString unquote(const QString& raw) {
    // Single quotes take everything literally, so backslashes inside them stay.
    if (raw.size() >= 2 && raw.front() == u'\'' && raw.back() == u'\'')
        return raw.mid(1, raw.size() - 2);
    QString in = raw;
    if (raw.size() >= 2 && raw.front() == u'"' && raw.back() == u'"')
        in = raw.mid(1, raw.size() - 2);
    QString out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        // The backslash is dropped and the character after it kept: C\"D gives C"D. One at the
        // very end has nothing to escape and stays.
        if (in[i] == u'\\' && i + 1 < in.size()) ++i;
        out += in[i];
    }
    return out;
}

QString prettyHostname(const QString& machineInfo) {
    static const QString key = QStringLiteral("PRETTY_HOSTNAME=");
    QString found;
    for (const QString& rawLine : machineInfo.split(u'\n')) {
        const QString line = rawLine.trimmed();
        // There is no break: when the key appears more than once, the last assignment wins, as it
        // would in a shell.
        if (line.startsWith(key)) found = unquote(line.mid(key.size()));
    }
    return found.trimmed();
}

// A value the user cleared on purpose stays cleared: the default stands only
// for a key that was never written.
QString orDefault(const std::optional<QString>& v, const QString& fallback) {
    return v ? *v : fallback;
}

// Zero or negative gain/volume is never meant; treat it as unset.
double positiveOr100(std::optional<double> v, double max) {
    // With max 300, a stored 450 gives 300, 0 and -5 give 100, and 0.5 stays 0.5.
    return v && *v > 0 ? std::min(*v, max) : 100.0;
}

QString memberKey(const char* group, const QString& name) {
    // QSettings treats "/" as a group separator, so a slash in the name must not reach the key:
    // "a/b" under pl_member_vol becomes "pl_member_vol/a%2Fb".
    return QString::fromLatin1(group) + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

}  // namespace

QString defaultInputTitle() {
    return QStringLiteral("系统默认输入");
}
QString defaultOutputTitle() {
    return QStringLiteral("系统默认输出");
}

QString systemInputTitle() {
    return QStringLiteral("电脑声音 · 系统直采（放音乐用）");
}

QString resolveInputTitle(const QString& stored, const QStringList& offered) {
    if (stored.isEmpty() || !offered.contains(stored)) return defaultInputTitle();
    return stored;
}

// Each source is tried only when the one before it is blank after trimming, so the result is never
// empty.
QString deviceNameFrom(const QString& machineInfo, const QString& hostName) {
    QString name = prettyHostname(machineInfo);
    if (name.isEmpty()) name = hostName.trimmed();
    if (name.isEmpty()) name = QStringLiteral("Mac");
    return name;
}

QString systemDeviceName() {
    QString info;
    QFile f(QStringLiteral("/etc/machine-info"));
    if (f.open(QIODevice::ReadOnly)) info = QString::fromUtf8(f.readAll());
    return deviceNameFrom(info, QSysInfo::machineHostName());
}

Settings::Settings(NameSource deviceName)
    : store_(QString::fromLatin1(ORG_NAME), QString::fromLatin1(APP_NAME)),
      deviceName_(std::move(deviceName)) {}

// Checks the stored type instead of converting, so a number or a list is absent here, while an
// empty string is a value and comes back as such.
std::optional<QString> Settings::text(const char* key) const {
    const QVariant v = store_.value(QLatin1String(key));
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

// toInt() also converts numeric text, which matters where the store hands numbers back as strings;
// text such as "abc" gives nullopt.
std::optional<int> Settings::integer(const char* key) const {
    const QVariant v = store_.value(QLatin1String(key));
    bool ok = false;
    const int i = v.toInt(&ok);
    if (!v.isValid() || !ok) return std::nullopt;
    return i;
}

// Text such as "nan" or "inf" can convert to a double, so the finite check keeps it out of the
// comparisons and std::min() in the getters.
std::optional<double> Settings::number(const char* key) const {
    const QVariant v = store_.value(QLatin1String(key));
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!v.isValid() || !ok || !std::isfinite(d)) return std::nullopt;
    return d;
}

QString Settings::room() const {
    return orDefault(text("pl_room"), QStringLiteral("main"));
}
QString Settings::name() const {
    // The name source runs on each call while no name is stored, and its result is not saved, so a
    // renamed computer can show up without a reset.
    if (auto v = text("pl_name")) return *v;
    return deviceName_ ? deviceName_() : systemDeviceName();
}
QString Settings::input() const {
    // An empty input choice means "none picked": that is the default input.
    const auto v = text("pl_in");
    return v && !v->isEmpty() ? *v : defaultInputTitle();
}
QString Settings::output() const {
    return orDefault(text("pl_out"), defaultOutputTitle());
}
void Settings::setRoom(const QString& v) {
    store_.setValue("pl_room", v);
}
void Settings::setName(const QString& v) {
    store_.setValue("pl_name", v);
}
void Settings::setInput(const QString& v) {
    store_.setValue("pl_in", v);
}
void Settings::setOutput(const QString& v) {
    store_.setValue("pl_out", v);
}

int Settings::format() const {
    // An absent value gives 1; a stored 7 reads as 3 and -2 as 0.
    return std::clamp(integer("pl_fmt").value_or(1), 0, 3);
}
int Settings::sampleRate() const {
    return std::clamp(integer("pl_sr").value_or(1), 0, 2);
}
double Settings::gain() const {
    return positiveOr100(number("pl_gain"), 300.0);
}
double Settings::volume() const {
    return positiveOr100(number("pl_vol"), 200.0);
}
QString Settings::bufferMode() const {
    return text("pl_jb") == QStringLiteral("fixed") ? QStringLiteral("fixed")
                                                    : QStringLiteral("auto");
}
// Exact comparison works because 20, 10, 5 and 2.5 have exact binary forms. A stored 15 matches
// none of them and gives 20, the first entry.
double Settings::frameMs() const {
    const std::optional<double> v = number("pl_frame");
    for (const double ms : kFrameLengthsMs)
        if (v && *v == ms) return ms;
    return kFrameLengthsMs[0];
}
void Settings::setBufferMode(const QString& v) {
    store_.setValue("pl_jb", v);
}
void Settings::setFrameMs(double v) {
    store_.setValue("pl_frame", v);
}
void Settings::setFormat(int v) {
    store_.setValue("pl_fmt", v);
}
void Settings::setSampleRate(int v) {
    store_.setValue("pl_sr", v);
}
void Settings::setGain(double v) {
    store_.setValue("pl_gain", v);
}
void Settings::setVolume(double v) {
    store_.setValue("pl_vol", v);
}

QString Settings::user() const {
    return text("pl_user").value_or(QString());
}
double Settings::quota() const {
    return number("pl_quota").value_or(0.0);
}
double Settings::used() const {
    return number("pl_used").value_or(0.0);
}
QString Settings::nick() const {
    return text("pl_nick").value_or(QString());
}
QString Settings::avatar() const {
    return text("pl_av").value_or(QString());
}
void Settings::setUser(const QString& v) {
    store_.setValue("pl_user", v);
}
void Settings::setQuota(double v) {
    store_.setValue("pl_quota", v);
}
void Settings::setUsed(double v) {
    store_.setValue("pl_used", v);
}
void Settings::setNick(const QString& v) {
    store_.setValue("pl_nick", v);
}
void Settings::setAvatar(const QString& v) {
    store_.setValue("pl_av", v);
}

std::optional<int> Settings::inviteTtl() const {
    return integer("pl_inv_ttl");
}
std::optional<int> Settings::inviteUses() const {
    return integer("pl_inv_uses");
}
void Settings::setInviteTtl(std::optional<int> v) {
    if (v)
        store_.setValue("pl_inv_ttl", *v);
    else
        store_.remove("pl_inv_ttl");
}
void Settings::setInviteUses(std::optional<int> v) {
    if (v)
        store_.setValue("pl_inv_uses", *v);
    else
        store_.remove("pl_inv_uses");
}

void Settings::forgetAccount() {
    // These must stay the keys that setQuota(), setUsed(), setNick() and setAvatar() write.
    for (const char* key : {"pl_quota", "pl_used", "pl_nick", "pl_av"}) store_.remove(key);
}

// A missing or non-numeric entry fails the conversion and gives 100; a stored 250 reads as 200.
int Settings::memberVolume(const QString& name) const {
    bool ok = false;
    const int v = store_.value(memberKey("pl_member_vol", name)).toInt(&ok);
    return ok ? std::clamp(v, 0, 200) : 100;
}
bool Settings::memberMuted(const QString& name) const {
    return store_.value(memberKey("pl_member_mute", name)).toBool();
}
// Volume and mute are separate keys, so muting with the same percent keeps the level for later.
// Only exactly 100 removes the volume key; 250 is stored as 200.
void Settings::setMemberVolume(const QString& name, int percent, bool muted) {
    const QString vol = memberKey("pl_member_vol", name), mute = memberKey("pl_member_mute", name);
    if (percent == 100)
        store_.remove(vol);
    else
        store_.setValue(vol, std::clamp(percent, 0, 200));
    if (muted)
        store_.setValue(mute, true);
    else
        store_.remove(mute);
}

bool Settings::mixSelf() const {
    const QVariant v = store_.value(QStringLiteral("pl_mix_self"));
    // An invalid QVariant converts to false, so without this check an unset key would read as off.
    return v.isValid() ? v.toBool() : true;
}
void Settings::setMixSelf(bool on) {
    store_.setValue("pl_mix_self", on);
}
QString Settings::recordDir() const {
    const auto v = text("pl_rec_dir");
    if (v && !v->isEmpty()) return *v;
    return QStandardPaths::writableLocation(QStandardPaths::MusicLocation) +
           QStringLiteral("/Vantre");
}
void Settings::setRecordDir(const QString& dir) {
    store_.setValue("pl_rec_dir", dir);
}
QString Settings::recordFormat() const {
    return text("pl_rec_format") == QStringLiteral("flac") ? QStringLiteral("flac")
                                                           : QStringLiteral("wav");
}
void Settings::setRecordFormat(const QString& format) {
    store_.setValue("pl_rec_format", format);
}

void Settings::sync() {
    store_.sync();
}

}  // namespace pl
