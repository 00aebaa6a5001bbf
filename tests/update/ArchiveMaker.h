/*
 * Callers describe entries as Item values, mostly through the small factory functions, and
 * makeArchive turns the list into one archive on disk. Paths, modes and link targets go to
 * libarchive without checks here, so a test can pass a path that climbs out of the target folder.
 * A single bool carries the state: the first failure ends the loop, yet the writer is still closed
 * and freed.
 */
#pragma once

// Builds test archives with libarchive's writer, including the hostile
// entries no ordinary tool would write.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <vector>

namespace pltest {

struct Item {
    enum Type { File, Dir, Symlink, Hardlink, Fifo };
    QByteArray path;
    Type type = File;
    QByteArray data;  // file contents
    int mode = 0644;
    // Read for Symlink and Hardlink; makeArchive ignores it for the other types.
    QByteArray link;  // symlink or hard-link target
};

inline Item file(QByteArray path, QByteArray data = "x", int mode = 0644) {
    return {std::move(path), Item::File, std::move(data), mode, {}};
}
inline Item dir(QByteArray path) {
    return {std::move(path), Item::Dir, {}, 0755, {}};
}
inline Item softLink(QByteArray path, QByteArray target) {
    return {std::move(path), Item::Symlink, {}, 0777, std::move(target)};
}
inline Item hardLink(QByteArray path, QByteArray target) {
    return {std::move(path), Item::Hardlink, {}, 0644, std::move(target)};
}

enum class Format { Zip, TarGz };

// Writes the items in order; false on any libarchive error.
inline bool makeArchive(const QString& path, const std::vector<Item>& items,
                        Format format = Format::Zip) {
    archive* a = archive_write_new();
    if (format == Format::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    bool ok = archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    for (const Item& it : items) {
        if (!ok) break;
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, it.path.constData());
        archive_entry_set_perm(e, it.mode);
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (it.type) {
            case Item::File:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size is part of the header, which goes out before the contents, so it must
                // be known here.
                archive_entry_set_size(e, it.data.size());
                break;
            case Item::Dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case Item::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, it.link.constData());
                break;
            case Item::Hardlink:
                // A hard link is written as a regular entry with a target set; no contents follow,
                // because the data step below takes Item::File alone.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, it.link.constData());
                break;
            case Item::Fifo:
                archive_entry_set_filetype(e, AE_IFIFO);
                break;
        }
        ok = archive_write_header(a, e) == ARCHIVE_OK;
        // An empty file is complete with its header. A short write counts as failure, since the
        // returned count must equal the full size.
        if (ok && it.type == Item::File && !it.data.isEmpty())
            ok = archive_write_data(a, it.data.constData(), it.data.size()) == it.data.size();
        archive_entry_free(e);
    }
    // Close comes first in the expression so that it runs even after an earlier failure. It also
    // writes the zip's central directory, so its own result decides success too.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

}  // namespace pltest
