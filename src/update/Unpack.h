#pragma once

#include <QString>

namespace pl {

// The update bar's text for any archive that cannot be installed: unreadable,
// hostile or without an application folder.
inline constexpr const char* BAD_PACKAGE = "包内容不对";

struct UnpackResult {
    QString app;     // absolute path of the first top-level "*.app" folder
    QString error;   // empty on success, else BAD_PACKAGE
    QString detail;  // what went wrong, for the log
    bool ok() const { return error.isEmpty(); }
};

// Unpacks any archive libarchive reads (zip for releases; tar and its
// compressed forms too) into outDir, created if missing. The whole listing
// is checked before anything is written, and the archive is refused when an
// entry is absolute, climbs out with "..", lies under a symbolic link of the
// archive, is a symbolic link pointing outside outDir (or through another
// link), is a hard link to anything but a regular file unpacked before it, or
// is a device, FIFO or socket. Executable bits are kept; set-id bits and
// group/other write are dropped. The first entry in archive order whose top
// component ends in ".app" and is a folder names the result.
UnpackResult unpack(const QString& archivePath, const QString& outDir);

}  // namespace pl
