// GoogleTest entry point with a QCoreApplication, for tests whose code needs
// an event loop (keychain jobs). Defining main here keeps gtest_main's unused.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Constants.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Any default-constructed QSettings (a library's fallback, say) lands in
    // the same file the tests inspect.
    QCoreApplication::setOrganizationName(pl::ORG_NAME);
    QCoreApplication::setApplicationName(pl::APP_NAME);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
