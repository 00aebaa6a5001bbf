#pragma once

#include <QStringList>
#include <QTextStream>

namespace pls {

class Store;

// Operator commands run against the store, e.g.
//   user add NAME --password-stdin [--quota-gb N]
//   user list
//   user quota NAME GB
//   code add CODE --gb N [--uses K]
//   code list
//   release VERSION --archive FILE --notes TEXT [--min VERSION]
// `args` are the words after the program name. Returns the exit code: 0 done,
// 1 refused (message on err), 2 not a command (usage on err).
// `dataDir` is the service's data folder, where releases are published.
int runAdmin(const QStringList& args, Store& store, const QString& dataDir, QTextStream& in,
             QTextStream& out, QTextStream& err);

}  // namespace pls
