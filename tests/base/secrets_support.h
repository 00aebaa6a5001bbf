#pragma once
// Helpers shared by the keychain tests.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <string>
#include <vector>

#include "Constants.h"

namespace pl_test {

inline QSettings& plain() {
    static QSettings s(pl::ORG_NAME, pl::APP_NAME);
    return s;
}

// Files under dir (recursively) whose bytes contain needle.
inline QStringList filesContaining(const QString& dir, const QByteArray& needle) {
    QStringList hits;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) hits << f.fileName();
    }
    return hits;
}

// Collects what the store would log.
struct LogCapture {
    std::vector<std::string> lines;
    auto sink() {
        return [this](std::string_view m) { lines.emplace_back(m); };
    }
};

// The settings file must be the private one CMakeLists.txt points at; start empty.
inline void freshPlainStore() {
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(home.isEmpty());
    ASSERT_TRUE(plain().fileName().startsWith(home + "/")) << plain().fileName().toStdString();
    plain().clear();
    plain().sync();
}

}  // namespace pl_test
