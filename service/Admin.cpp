/*
 * Turns the words of an operator command into a call on the store or on publishRelease, and into
 * an exit code. runAdmin picks the command, then hands the remaining words to a function that
 * parses and checks them before it asks for any change. A malformed command leaves through usage,
 * a rejected one through refuse; results go to the output stream.
 */
#include "Admin.h"

#include <cmath>
#include <optional>

#include "Releases.h"
#include "Store.h"

namespace pls {
namespace {

constexpr double DEFAULT_QUOTA_GB = 10;

const char* const USAGE =
    "usage:\n"
    "  user add NAME --password-stdin [--quota-gb N]   password: first line of standard input\n"
    "  user list\n"
    "  user quota NAME GB\n"
    "  code add CODE --gb N [--uses K]   K accounts may redeem it, each once (default 1)\n"
    "  code list\n"
    "  release VERSION --archive FILE --notes TEXT [--min VERSION]\n"
    "      publishes FILE for download and points the update manifest at it;\n"
    "      without --min the previous minimum version stays\n";

int usage(QTextStream& err) {
    err << USAGE;
    err.flush();
    return 2;
}

int refuse(QTextStream& err, const QString& message) {
    err << message << '\n';
    err.flush();
    return 1;
}

// Gigabytes to bytes; nullopt unless a finite, non-negative number.
std::optional<double> parseGb(const QString& text) {
    bool ok = false;
    const double gb = text.toDouble(&ok);
    const double bytes = gb * BYTES_PER_GB;
    // The product is tested, not the input: that catches NaN and infinity, and also a finite
    // number that overflows once multiplied. Zero passes, so a caller that needs a positive amount
    // checks for itself, as addCode does.
    if (!ok || !std::isfinite(bytes) || gb < 0) return std::nullopt;
    return bytes;
}

QString gb(double bytes) {
    return QString::number(bytes / BYTES_PER_GB, 'f', 2);
}

// Nicknames are chosen by users; keep their control characters off the
// operator's terminal.
QString printable(const QString& s) {
    // Each control character becomes one question mark. Tabs and line breaks count as controls
    // too, which keeps a nickname within its column and line in listUsers.
    QString out = s;
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control) c = u'?';
    return out;
}

int addUser(const QStringList& args, Store& store, QTextStream& in, QTextStream& out,
            QTextStream& err) {
    const QString name = args.value(0);
    // value(0) is empty when no word follows, and a leading "--" means the name was left out:
    // "user add --password-stdin" shows the usage instead of adding an account of that name.
    if (name.isEmpty() || name.startsWith(u"--")) return usage(err);
    bool fromStdin = false;
    double quota = DEFAULT_QUOTA_GB * BYTES_PER_GB;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--password-stdin") {
            fromStdin = true;
        } else if (args[i] == u"--quota-gb" && i + 1 < args.size()) {
            // The bounds test above guarantees a following word, and ++i consumes it so the loop
            // does not read it as an option. With --quota-gb as the last word that test fails and
            // the command ends in usage.
            const auto bytes = parseGb(args[++i]);
            if (!bytes) return refuse(err, QStringLiteral("invalid quota: %1").arg(args[i]));
            quota = *bytes;
        } else if (args[i] == u"--password" || args[i].startsWith(u"--password=")) {
            // Command lines end up in shell history and process listings.
            return refuse(err, QStringLiteral("passwords are read from standard input only; "
                                              "use --password-stdin"));
        } else {
            return usage(err);
        }
    }
    if (!fromStdin) return refuse(err, QStringLiteral("missing --password-stdin"));
    // Read only after the options have been accepted, so a mistyped command does not wait for a
    // password. One line is taken, spaces included; at end of input it is empty and refused below.
    QString password = in.readLine();
    while (password.endsWith(u'\r') || password.endsWith(u'\n')) password.chop(1);
    if (password.isEmpty()) return refuse(err, QStringLiteral("empty password"));

    QString why;
    if (!store.addUser(name, password, quota, &why))
        return refuse(err, QStringLiteral("cannot add %1: %2").arg(name, why));
    out << "added " << name << '\n';
    out.flush();
    return 0;
}

int listUsers(Store& store, QTextStream& out) {
    for (const Account& a : store.accounts())
        out << a.name << '\t' << gb(a.quota) << '\t' << gb(a.used) << '\t' << printable(a.nick)
            << '\n';
    out.flush();
    return 0;
}

int setQuota(const QStringList& args, Store& store, QTextStream& out, QTextStream& err) {
    // Both words exist because runAdmin selects this command only with exactly two words after it;
    // another caller has to keep to that.
    const auto bytes = parseGb(args[1]);
    if (!bytes) return refuse(err, QStringLiteral("invalid quota: %1").arg(args[1]));
    // Looked up first, so that a misspelt name is told apart from a store that fails to set the
    // quota.
    if (!store.account(args[0]))
        return refuse(err, QStringLiteral("no such user: %1").arg(args[0]));
    if (!store.setQuota(args[0], *bytes))
        return refuse(err, QStringLiteral("cannot set quota of %1").arg(args[0]));
    out << "quota of " << args[0] << " is " << gb(*bytes) << " GB\n";
    out.flush();
    return 0;
}

int addCode(const QStringList& args, Store& store, QTextStream& out, QTextStream& err) {
    const QString code = args.value(0);
    if (code.isEmpty() || code.startsWith(u"--")) return usage(err);
    std::optional<double> bytes;
    int uses = 1;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--gb" && i + 1 < args.size()) {
            bytes = parseGb(args[++i]);
            // Stricter than a quota: 0 GB is a valid quota but not a valid code.
            if (!bytes || *bytes <= 0)
                return refuse(err, QStringLiteral("invalid amount: %1").arg(args[i]));
        } else if (args[i] == u"--uses" && i + 1 < args.size()) {
            bool ok = false;
            uses = args[++i].toInt(&ok);
            // toInt takes whole numbers within int, so 1.5 and 3000000000 fail through ok, while 0
            // and negatives fail the second test.
            if (!ok || uses < 1)
                return refuse(err, QStringLiteral("invalid uses: %1").arg(args[i]));
        } else {
            return usage(err);
        }
    }
    if (!bytes) return refuse(err, QStringLiteral("missing --gb"));
    QString why;
    if (!store.addCode(code, *bytes, uses, &why))
        return refuse(err, QStringLiteral("cannot add code: %1").arg(why));
    out << "added code " << Store::normalizeCode(code) << " (" << gb(*bytes) << " GB, " << uses
        << (uses == 1 ? " use" : " uses") << ")\n";
    out.flush();
    return 0;
}

int listCodes(Store& store, QTextStream& out) {
    for (const RedeemCode& c : store.codes())
        out << c.code << '\t' << gb(c.bytes) << '\t' << c.used << '/' << c.maxUses << '\n';
    out.flush();
    return 0;
}

int release(const QStringList& args, Store& store, const QString& dataDir, QTextStream& out,
            QTextStream& err) {
    const QString version = args.value(0);
    if (version.isEmpty() || version.startsWith(u"--")) return usage(err);
    std::optional<QString> archive, notes, min;
    for (qsizetype i = 1; i < args.size(); ++i) {
        // Maps the option to the variable it fills; null marks an unknown word. The word after an
        // option is taken as it is, so notes may begin with dashes.
        std::optional<QString>* slot = args[i] == u"--archive" ? &archive
                                       : args[i] == u"--notes" ? &notes
                                       : args[i] == u"--min"   ? &min
                                                               : nullptr;
        if (!slot || i + 1 >= args.size()) return usage(err);
        *slot = args[++i];
    }
    if (!archive) return refuse(err, QStringLiteral("missing --archive"));
    if (!notes) return refuse(err, QStringLiteral("missing --notes"));
    if (min && !validVersion(*min))
        return refuse(err, QStringLiteral("invalid minimum version: %1").arg(*min));
    const ReleaseResult r =
        publishRelease(store, dataDir, version, *archive, *notes, min.value_or(""));
    if (!r.error.isEmpty()) return refuse(err, r.error);
    out << "released " << version << ": " << r.url << " sha256 " << r.sha256 << '\n';
    out.flush();
    return 0;
}

}  // namespace

int runAdmin(const QStringList& args, Store& store, const QString& dataDir, QTextStream& in,
             QTextStream& out, QTextStream& err) {
    // Covers args[0] and args[1] for everything below, and also turns a bare "release" without a
    // version into usage.
    if (args.size() < 2) return usage(err);
    const QString& command = args[1];
    const QStringList rest = args.mid(2);
    enum { None, AddUser, ListUsers, SetQuota, AddCode, ListCodes, Release } what = None;
    if (args[0] == u"user") {
        if (command == u"add") what = AddUser;
        if (command == u"list" && rest.isEmpty()) what = ListUsers;
        if (command == u"quota" && rest.size() == 2) what = SetQuota;
    } else if (args[0] == u"code") {
        if (command == u"add") what = AddCode;
        if (command == u"list" && rest.isEmpty()) what = ListCodes;
    } else if (args[0] == u"release") {
        what = Release;
    }
    // The command is settled before the store is looked at, so a wording mistake gets the usage
    // even when storage is unavailable. "user list extra" ends here too, because list takes no
    // further words.
    if (what == None) return usage(err);
    if (!store.ok())
        return refuse(err, QStringLiteral("storage unavailable: %1").arg(store.error()));
    switch (what) {
        case AddUser:
            return addUser(rest, store, in, out, err);
        case ListUsers:
            return listUsers(store, out);
        case SetQuota:
            return setQuota(rest, store, out, err);
        case AddCode:
            return addCode(rest, store, out, err);
        case ListCodes:
            return listCodes(store, out);
        case Release:
            // release has no second command word: args[1] is already the version, so it gets the
            // words from there on instead of rest.
            return release(args.mid(1), store, dataDir, out, err);
        case None:
            break;
    }
    return usage(err);
}

}  // namespace pls
