#pragma once

#include <QSslConfiguration>

namespace pl {

// The system's CAs plus the extra CA file from "pl_ca" / PL_CA, if any.
// Certificate errors are never ignored by the clients that use it.
QSslConfiguration clientTls();

}  // namespace pl
