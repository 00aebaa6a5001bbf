#pragma once

namespace pl {

// Shared log file; every process of the user appends here.
inline constexpr const char* LOG = "/tmp/parlune.log";
inline constexpr const char* APP_VER = PL_VERSION;  // from the build

// QSettings identity: the INI file lands in $XDG_CONFIG_HOME/Parlune/ParluneVoice.conf.
inline constexpr const char* ORG_NAME = "Parlune";
inline constexpr const char* APP_NAME = "ParluneVoice";
// The product name users see: window titles, menus, the header.
inline constexpr const char* APP_TITLE = "Vantre主播助手";

}  // namespace pl
