/*
 * Works out the service host and the extra CA file, and builds the service URLs from the host. An
 * environment variable wins over the stored setting, and the host falls back to DEFAULT_HOST.
 * Nothing is cached, so each call looks the values up again.
 */
#include "Web.h"

#include <QSettings>

#include "Constants.h"

namespace pl {
namespace {

// With a variable of only spaces and the setting " h:1 " the result is "h:1": a blank variable
// does not hide the setting.
QString firstNonBlank(const std::optional<QString>& env, const QString& setting) {
    if (env) {
        QString v = env->trimmed();
        if (!v.isEmpty()) return v;
    }
    return setting.trimmed();
}

std::optional<QString> envVar(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qEnvironmentVariable(name);
}

QString storedText(const char* key) {
    const QVariant v = QSettings(ORG_NAME, APP_NAME).value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

}  // namespace

QString pickHost(const std::optional<QString>& env, const QString& setting) {
    QString v = firstNonBlank(env, setting);
    return v.isEmpty() ? QString::fromLatin1(DEFAULT_HOST) : v;
}

QString pickCaFile(const std::optional<QString>& env, const QString& setting) {
    return firstNonBlank(env, setting);
}

QString serviceHost() {
    return pickHost(envVar("PL_HOST"), storedText("pl_host"));
}

QString WEB() {
    return QStringLiteral("https://") + serviceHost();
}

QString roomWsBase() {
    return QStringLiteral("wss://") + serviceHost() + QStringLiteral("/ws?room=");
}

QString authWsUrl() {
    return QStringLiteral("wss://") + serviceHost() + QStringLiteral("/ws?auth=1");
}

QString extraCaFile() {
    return pickCaFile(envVar("PL_CA"), storedText("pl_ca"));
}

}  // namespace pl
