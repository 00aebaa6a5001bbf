#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace pl {

// The folder of one install: private (mode 0700) and unpredictably named
// under QDir::tempPath(), so no other local user can swap the verified
// archive or the script before they run. Everything of the install lives in
// it, the moved-aside old application folder included.
struct WorkDir {
    QString dir;  // empty when it could not be made
    QString archive() const { return dir + QStringLiteral("/pkg.zip"); }
    QString out() const { return dir + QStringLiteral("/out"); }
    QString script() const { return dir + QStringLiteral("/upd.sh"); }
    QString aside() const { return dir + QStringLiteral("/old.app"); }
    bool ok() const { return !dir.isEmpty(); }
};
WorkDir makeWorkDir();

// One shell word the shell does not expand: the text in single quotes, each
// single quote inside written as '\''.
QByteArray shellQuote(const QString& path);

// The six lines that replace the running application folder after the
// client has quit, without a final line break:
//   sleep 0.6 / mv bundle aside / cp -R newApp bundle /
//   chmod a+x bundle/bin/parlune / start bundle/bin/parlune detached /
//   rm -rf workDir aside
QByteArray installScript(const QString& bundle, const QString& newApp, const WorkDir& work);

// Writes the script to work.script() atomically; its path, or empty on failure.
QString writeInstallScript(const QString& bundle, const QString& newApp, const WorkDir& work);

// The application folder the executable runs from: the "*.app" folder when
// exePath is <folder>.app/bin/<name>, else none (run from a build tree the
// client does not replace itself).
std::optional<QString> runningBundle(const QString& exePath);
// The same for this process.
std::optional<QString> runningBundle();

// Whether the script can move the folder aside: the folder and the folder
// holding it are writable. A forced update of a read-only installation
// would otherwise restart the old version again and again.
bool canReplace(const QString& bundle);

}  // namespace pl
