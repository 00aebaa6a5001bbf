/*
 * Unpacks an application archive in two passes through libarchive. The first pass only lists the
 * headers, and validate refuses the whole archive if a path or link breaks the rules; the second
 * writes the files and compares each header with the list that was checked. Both passes go through
 * describe, so they see paths cleaned in the same way. Helpers report a refusal by throwing
 * Failure, which unpack turns into a result with an error.
 */
#include "Unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <memory>
#include <vector>

namespace pl {
namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Any other type, such as a device or a pipe, has no value here and is refused in describe.
enum class Kind { File, Dir, Symlink, Hardlink };

// What one header says after cleaning. extract compares path, kind and link between the passes, so
// what validate relies on must be kept here.
struct Entry {
    QByteArray path;  // relative, no ".", "..", or empty components
    Kind kind = Kind::File;
    QByteArray link;  // symlink target as stored; hard-link target cleaned
    bool exec = false;
};

// Thrown by the helpers and caught only in unpack, where its text becomes the result's detail.
struct Failure {
    QString detail;
};

QString show(const QByteArray& bytes) {
    return QFile::decodeName(bytes);
}

// Splits an archive path into its components; false for absolute paths and
// any ".." component. "." and empty components vanish.
bool components(const QByteArray& raw, QList<QByteArray>& out) {
    out.clear();
    if (raw.startsWith('/')) return false;
    // "./X.app//bin" gives X.app and bin, while "X.app/../y" is refused even though it would stay
    // inside.
    for (const QByteArray& c : raw.split('/')) {
        if (c.isEmpty() || c == ".") continue;
        if (c == "..") return false;
        out.append(c);
    }
    return true;
}

Reader openReader(const QString& path, QString& detail) {
    Reader r(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(r.get());
    archive_read_support_format_all(r.get());
    // Reads in blocks of 65536 bytes (1 << 16).
    if (archive_read_open_filename(r.get(), QFile::encodeName(path).constData(), 1 << 16) !=
        ARCHIVE_OK) {
        // The message is copied before the return, because leaving the function frees the reader
        // that owns it.
        detail = QStringLiteral("cannot read archive: ") +
                 QString::fromLocal8Bit(archive_error_string(r.get()));
        return Reader(nullptr, archive_read_free);
    }
    return r;
}

// Reads the next header; null at the end, or on error with detail set.
archive_entry* nextHeader(archive* a, QString& detail) {
    // The entry belongs to the reader and is overwritten by the next header, so callers copy what
    // they need from it. As null has two meanings, callers start with an empty detail and test it
    // after their loop.
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return nullptr;
    // libarchive's codes fall as they get worse, so this stops on failures but lets mere warnings
    // pass.
    if (rc < ARCHIVE_WARN) {
        detail = QStringLiteral("cannot read archive: ") +
                 QString::fromLocal8Bit(archive_error_string(a));
        return nullptr;
    }
    return e;
}

// One header to an Entry; nullopt-like false for entries that are only "."
// (tar's top folder), which are skipped. Throws Failure on a refused entry.
bool describe(archive_entry* e, Entry& out) {
    const QByteArray raw = archive_entry_pathname(e);
    QList<QByteArray> parts;
    // components would refuse this too; testing it first gives absolute paths a message of their
    // own.
    if (raw.startsWith('/')) throw Failure{QStringLiteral("absolute path: ") + show(raw)};
    if (!components(raw, parts))
        throw Failure{QStringLiteral("path leaves the folder: ") + show(raw)};
    if (parts.isEmpty()) return false;
    out.path = parts.join('/');
    // Any one of the three execute bits is enough: 0744 counts as executable, 0640 does not.
    out.exec = (archive_entry_perm(e) & 0111) != 0;
    // A hard link is known by its target name, not by its file type, so this comes before the
    // switch. Its target is a path from the archive's top and is cleaned like an entry path, so
    // that validate can look it up among the files.
    if (const char* hard = archive_entry_hardlink(e)) {
        QList<QByteArray> target;
        if (!components(hard, target) || target.isEmpty())
            throw Failure{QStringLiteral("hard link points outside: ") + show(raw)};
        out.kind = Kind::Hardlink;
        out.link = target.join('/');
        return true;
    }
    switch (archive_entry_filetype(e)) {
        case AE_IFREG:
            out.kind = Kind::File;
            break;
        case AE_IFDIR:
            out.kind = Kind::Dir;
            break;
        case AE_IFLNK:
            out.kind = Kind::Symlink;
            // Kept as stored, since the target is relative to the link's folder and may rightly
            // contain "..".
            out.link = archive_entry_symlink(e);
            break;
        default:
            throw Failure{QStringLiteral("unsupported entry type: ") + show(raw)};
    }
    return true;
}

// Resolves a symlink's target lexically from its folder. It must stay inside
// and must not pass through another link of the archive, whose own target
// would change where ".." leads.
void checkSymlink(const Entry& link, const QSet<QByteArray>& symlinks) {
    const QString what = show(link.path) + QStringLiteral(" -> ") + show(link.link);
    if (link.link.isEmpty() || link.link.startsWith('/'))
        throw Failure{QStringLiteral("symlink points outside: ") + what};
    // The walk starts in the link's folder. For X.app/lib/cur -> ../bin/tool it goes from
    // X.app/lib to X.app, X.app/bin and X.app/bin/tool; with one more ".." it would reach the top,
    // and with two more it would be refused.
    QList<QByteArray> at = link.path.split('/');
    at.removeLast();
    const QList<QByteArray> steps = link.link.split('/');
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QByteArray& s = steps[i];
        if (s.isEmpty() || s == ".") continue;
        if (s == "..") {
            if (at.isEmpty()) throw Failure{QStringLiteral("symlink points outside: ") + what};
            at.removeLast();
            continue;
        }
        at.append(s);
        // Only components with something after them are looked up: a link may point at another
        // link, but not lead through one.
        const bool more = i + 1 < steps.size();
        if (more && symlinks.contains(at.join('/')))
            throw Failure{QStringLiteral("symlink goes through another link: ") + what};
    }
}

// The whole listing, refused as a whole before anything is written.
void validate(const std::vector<Entry>& entries) {
    // Links are gathered in a loop of their own, because an entry may come before the link it lies
    // under.
    QSet<QByteArray> symlinks;
    for (const Entry& e : entries)
        if (e.kind == Kind::Symlink) symlinks.insert(e.path);
    QSet<QByteArray> files;
    for (const Entry& e : entries) {
        // Nothing may be written through a link, wherever the link lies.
        for (qsizetype cut = e.path.indexOf('/'); cut >= 0; cut = e.path.indexOf('/', cut + 1))
            if (symlinks.contains(e.path.left(cut)))
                throw Failure{QStringLiteral("entry under a symlink: ") + show(e.path)};
        if (e.kind == Kind::Symlink) checkSymlink(e, symlinks);
        // The target must be a regular file listed earlier, since it has to exist on disk when the
        // link is made. Hard links are not added to files, so a link to another hard link is
        // refused.
        if (e.kind == Kind::Hardlink && !files.contains(e.link))
            throw Failure{QStringLiteral("hard link to something not unpacked before: ") +
                          show(e.path) + QStringLiteral(" -> ") + show(e.link)};
        if (e.kind == Kind::File) files.insert(e.path);
    }
}

// Finds the first top-level folder whose name ends in ".app", or returns empty. Archives may leave
// out entries for folders, so X.app/bin/x alone is enough to show that X.app is one; a plain file
// or a symlink named X.app is not.
QByteArray firstApp(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        const qsizetype cut = e.path.indexOf('/');
        const QByteArray top = cut < 0 ? e.path : e.path.left(cut);
        const bool folder = cut >= 0 || e.kind == Kind::Dir;
        if (folder && top.endsWith(".app") && top.size() > 4) return top;
    }
    return {};
}

// Collects the entries in archive order, which the hard-link rule in validate and the comparison
// in extract both depend on.
std::vector<Entry> list(const QString& archivePath) {
    QString detail;
    Reader r = openReader(archivePath, detail);
    if (!r) throw Failure{detail};
    std::vector<Entry> entries;
    while (archive_entry* h = nextHeader(r.get(), detail)) {
        Entry e;
        if (describe(h, e)) entries.push_back(e);
    }
    // The loop ends the same way for a damaged archive as for a complete one; only detail tells
    // them apart.
    if (!detail.isEmpty()) throw Failure{detail};
    return entries;
}

// Copies the current entry's data block by block, so a large file is never held whole. Each block
// goes to the offset it was read with, which keeps the gaps of sparse files.
void copyData(archive* in, archive* out, const QByteArray& path) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(in, &buf, &size, &offset);
        if (rc == ARCHIVE_EOF) return;
        if (rc < ARCHIVE_WARN)
            throw Failure{QStringLiteral("cannot read ") + show(path) + QStringLiteral(": ") +
                          QString::fromLocal8Bit(archive_error_string(in))};
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
            throw Failure{QStringLiteral("cannot write ") + show(path) + QStringLiteral(": ") +
                          QString::fromLocal8Bit(archive_error_string(out))};
    }
}

// Second pass: the same listing again, written below root (a canonical path,
// so that libarchive's own symlink guard finds no link in it).
void extract(const QString& archivePath, const QByteArray& root,
             const std::vector<Entry>& entries) {
    QString detail;
    Reader r = openReader(archivePath, detail);
    if (!r) throw Failure{detail};
    Writer w(archive_write_disk_new(), archive_write_free);
    archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    size_t index = 0;
    while (archive_entry* h = nextHeader(r.get(), detail)) {
        Entry e;
        // list skips the same headers, so index counts only real entries and stays in step with
        // the list.
        if (!describe(h, e)) continue;
        // The file is ours, but a listing that changed between passes is not
        // the one that was checked.
        if (index >= entries.size() || entries[index].path != e.path ||
            entries[index].kind != e.kind || entries[index].link != e.link)
            throw Failure{QStringLiteral("archive changed while unpacking")};
        ++index;
        // The header's path is replaced by the cleaned one below root; libarchive would otherwise
        // write relative to the process's current folder. Hard-link targets need the same
        // treatment, while symlink targets stay relative to their link.
        archive_entry_set_pathname(h, (root + '/' + e.path).constData());
        if (e.kind == Kind::Hardlink)
            archive_entry_set_hardlink(h, (root + '/' + e.link).constData());
        // The archive's own modes are not used: folders get 0755 and files 0755 or 0644, so
        // special bits such as set-user-ID are dropped.
        if (e.kind == Kind::Dir) archive_entry_set_perm(h, 0755);
        if (e.kind == Kind::File) archive_entry_set_perm(h, e.exec ? 0755 : 0644);
        if (archive_write_header(w.get(), h) < ARCHIVE_WARN)
            throw Failure{QStringLiteral("cannot write ") + show(e.path) + QStringLiteral(": ") +
                          QString::fromLocal8Bit(archive_error_string(w.get()))};
        if (archive_entry_size(h) > 0 && e.kind != Kind::Symlink && e.kind != Kind::Dir)
            copyData(r.get(), w.get(), e.path);
        if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN)
            throw Failure{QStringLiteral("cannot finish ") + show(e.path) + QStringLiteral(": ") +
                          QString::fromLocal8Bit(archive_error_string(w.get()))};
    }
    if (!detail.isEmpty()) throw Failure{detail};
    // A second pass that ends early has skipped entries that were checked, which the test inside
    // the loop cannot notice.
    if (index != entries.size()) throw Failure{QStringLiteral("archive changed while unpacking")};
    // libarchive holds back some folder times and modes until the close, so errors can still
    // appear here.
    if (archive_write_close(w.get()) != ARCHIVE_OK)
        throw Failure{QStringLiteral("cannot finish unpacking: ") +
                      QString::fromLocal8Bit(archive_error_string(w.get()))};
}

}  // namespace

// The checks and the search for the application folder come before mkpath, so a refused archive
// creates nothing on disk. A failure during extract can leave some files in outDir.
UnpackResult unpack(const QString& archivePath, const QString& outDir) {
    UnpackResult result;
    try {
        const std::vector<Entry> entries = list(archivePath);
        validate(entries);
        const QByteArray app = firstApp(entries);
        if (app.isEmpty()) throw Failure{QStringLiteral("no .app folder at the top level")};
        if (!QDir().mkpath(outDir)) throw Failure{QStringLiteral("cannot create ") + outDir};
        // outDir must exist by now, as canonicalFilePath is empty for a missing path.
        const QString root = QFileInfo(outDir).canonicalFilePath();
        if (root.isEmpty()) throw Failure{QStringLiteral("cannot resolve ") + outDir};
        extract(archivePath, QFile::encodeName(root), entries);
        // Set only after extract has finished, so a failed unpack leaves app unset.
        result.app = root + u'/' + show(app);
    } catch (const Failure& f) {
        result.error = QString::fromUtf8(BAD_PACKAGE);
        result.detail = f.detail;
    }
    return result;
}

}  // namespace pl
