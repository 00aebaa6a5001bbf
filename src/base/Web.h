#pragma once

#include <QString>
#include <optional>

namespace pl {

inline constexpr const char* DEFAULT_HOST = "localhost:8443";

// Pure cores: env (nullopt when the variable is unset) wins over the stored
// setting; blank values count as absent. Values are trimmed.
QString pickHost(const std::optional<QString>& env, const QString& setting);
QString pickCaFile(const std::optional<QString>& env, const QString& setting);

// From PL_HOST / setting "pl_host", e.g. "example.org:443".
QString serviceHost();
QString WEB();         // "https://<host>"
QString roomWsBase();  // "wss://<host>/ws?room=" (room name appended by the caller)
QString authWsUrl();   // "wss://<host>/ws?auth=1"
// From PL_CA / setting "pl_ca": extra CA bundle to trust; empty for none.
QString extraCaFile();

}  // namespace pl
