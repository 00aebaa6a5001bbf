#include "Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "Constants.h"

namespace pl {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

std::string formatLine(std::string_view msg) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    char stamp[32] = {};
    if (gmtime_r(&t, &tm) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &tm) == 0) {
        return {};
    }
    std::string line;
    line.reserve(sizeof stamp + msg.size() + 2);
    line += stamp;
    line += ' ';
    line += msg;
    line += '\n';
    return line;
}

void writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// O_EXCL + O_NOFOLLOW: never reuse a name someone planted in the meantime.
void createWith(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, line);
    ::close(fd);
}

void append(const std::string& path, const std::string& line) {
    // O_NONBLOCK keeps a planted FIFO from hanging us; no effect on regular files.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) createWith(path, line);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    if (st.st_size > LOG_ROTATE_ABOVE) {
        ::close(fd);
        // unlink/rename act on the names themselves, never on a link target.
        const std::string old = path + ".1";
        ::unlink(old.c_str());
        ::rename(path.c_str(), old.c_str());
        createWith(path, line);
        return;
    }
    writeAll(fd, line);
    ::close(fd);
}

}  // namespace

void logTo(const std::string& path, std::string_view msg) noexcept {
    try {
        const std::string line = formatLine(msg);
        if (line.empty()) return;
        std::lock_guard<std::mutex> lock(logMutex());
        append(path, line);
    } catch (...) {
        // Logging must never take the caller down.
    }
}

const std::string& logPath() {
    // Read once: several clients on one machine (tests) keep separate logs.
    static const std::string path = [] {
        const char* env = std::getenv("PL_LOG");
        return std::string(env && *env ? env : LOG);
    }();
    return path;
}

void log(std::string_view msg) noexcept {
    try {
        logTo(logPath(), msg);
    } catch (...) {
    }
}

}  // namespace pl
