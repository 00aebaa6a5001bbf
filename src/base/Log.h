#pragma once

#include <string>
#include <string_view>

namespace pl {

// Files above this size are moved to "<path>.1" before the next line.
inline constexpr long long LOG_ROTATE_ABOVE = 5'242'880;

// Appends "YYYY-MM-DD hh:mm:ss +0000 <msg>\n" to logPath().
void log(std::string_view msg) noexcept;

// LOG, or the file PL_LOG names (read once per process).
const std::string& logPath();

// Same, to any path. Safe against files planted in a shared directory:
// symlinks, non-regular files and files owned by someone else are left
// alone and the line is dropped. Serialised across threads; never fails.
void logTo(const std::string& path, std::string_view msg) noexcept;

}  // namespace pl
