# Run at install time: writes PREFIX/share/applications/parlune.desktop with
# absolute paths into PREFIX/ParluneVoice.app, escaped as desktop entries
# require, so a prefix with spaces, quotes or "$" still launches.
# Expects PL_DESKTOP_TEMPLATE and PL_APP_DIR.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(app "${prefix}/${PL_APP_DIR}")

# Exec: one double-quoted argument with \ " ` $ backslash-escaped, then the
# string-level escape of every backslash, and %% for a literal %.
set(exec "${app}/bin/parlune")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
set(exec "\"${exec}\"")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(PL_EXEC "${exec}")

set(icon "${app}/share/icons/hicolor/scalable/apps/parlune.svg")
string(REPLACE "\\" "\\\\" icon "${icon}")
set(PL_ICON "${icon}")

set(out "$ENV{DESTDIR}${prefix}/share/applications/parlune.desktop")
message(STATUS "Installing: ${out}")
configure_file("${PL_DESKTOP_TEMPLATE}" "${out}" @ONLY)
