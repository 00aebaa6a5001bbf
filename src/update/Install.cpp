/*
 * Prepares the replacement of the running application folder by a newly unpacked one.
 * runningBundle derives that folder from the executable's path and canReplace tests whether it can
 * be moved. makeWorkDir has to succeed before writeInstallScript, which puts the shell script for
 * the swap into that work folder. The script is only written here, not started.
 */
#include "Install.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdlib>

namespace pl {

WorkDir makeWorkDir() {
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/pl_upd_XXXXXX"));
    // mkdtemp creates the folder with mode 0700 and fails rather than reuse one.
    if (!::mkdtemp(pattern.data())) return {};
    // mkdtemp has replaced the six X in place, so pattern now holds the real name.
    return WorkDir{QFile::decodeName(pattern)};
}

QByteArray shellQuote(const QString& path) {
    QByteArray word = QFile::encodeName(path);
    // The quote ends the word, adds an escaped quote and opens the word again: it's becomes
    // 'it'\''s'.
    word.replace('\'', "'\\''");
    return '\'' + word + '\'';
}

QByteArray installScript(const QString& bundle, const QString& newApp, const WorkDir& work) {
    const QByteArray b = shellQuote(bundle);
    const QByteArray exe = shellQuote(bundle + QStringLiteral("/bin/parlune"));
    const QByteArray aside = shellQuote(work.aside());
    // The pause lets the client quit. The old folder is moved away before the copy because cp -R
    // puts its source inside a target folder that already exists.
    return "sleep 0.6\n"
           "mv " +
           b + ' ' + aside +
           " 2>/dev/null\n"
           "cp -R " +
           shellQuote(newApp) + ' ' + b +
           "\n"
           "chmod a+x " +
           exe +
           " 2>/dev/null\n"
           "nohup " +
           exe +
           " </dev/null >/dev/null 2>&1 &\n"
           "rm -rf " +
           shellQuote(work.dir) + ' ' + aside + " 2>/dev/null";
}

QString writeInstallScript(const QString& bundle, const QString& newApp, const WorkDir& work) {
    QSaveFile f(work.script());
    if (!f.open(QIODevice::WriteOnly)) return {};
    const QByteArray text = installScript(bundle, newApp, work);
    // QSaveFile writes to a temporary file until commit, so a short write leaves no half script
    // under the final name.
    if (f.write(text) != text.size() || !f.commit()) return {};
    return work.script();
}

std::optional<QString> runningBundle(const QString& exePath) {
    if (exePath.isEmpty()) return std::nullopt;
    const QFileInfo exe(QDir::cleanPath(QDir(exePath).absolutePath()));
    // For /Apps/X.app/bin/x, bin is /Apps/X.app/bin and bundle is /Apps/X.app.
    const QFileInfo bin(exe.path());
    const QFileInfo bundle(bin.path());
    if (bin.fileName() != QStringLiteral("bin")) return std::nullopt;
    const QString name = bundle.fileName();
    // A folder called just ".app" has four characters and no name before the suffix, so it does
    // not count.
    if (name.size() <= 4 || !name.endsWith(QStringLiteral(".app"))) return std::nullopt;
    return bundle.filePath();
}

std::optional<QString> runningBundle() {
    return runningBundle(QCoreApplication::applicationFilePath());
}

bool canReplace(const QString& bundle) {
    const QFileInfo info(bundle);
    // Moving a folder away changes its parent's listing, so the parent must be writable too.
    return info.isDir() && info.isWritable() && QFileInfo(info.path()).isWritable();
}

}  // namespace pl
