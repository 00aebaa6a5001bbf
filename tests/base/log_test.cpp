/*
 * Exercises pl::logTo on real files: the line format, appending, rotation to a ".1" file above
 * LOG_ROTATE_ABOVE, paths it must refuse to write to, and eight threads logging at once. The
 * fixture gives each test its own temporary directory holding the log path and its rotated
 * neighbour. Tests prepare the files, log through the fixture, then read the result back from disk
 * and take it apart with the small parsing helpers.
 */
#include "Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Splits "YYYY-MM-DD hh:mm:ss +0000 <msg>"; false when the shape is wrong.
bool parseLine(const std::string& line, std::string* stamp = nullptr, std::string* msg = nullptr) {
    // A 'd' matches any digit and every other character matches itself. The shape is 26 characters
    // long, so the message starts at index 26.
    static const std::string shape = "dddd-dd-dd dd:dd:dd +0000 ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which a non-ASCII
        // byte can be in a signed char.
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                        : line[i] == shape[i];
        if (!ok) return false;
    }
    // 10 characters of date, a space and 8 of time make 19; the zone is left out.
    if (stamp) *stamp = line.substr(0, 19);
    if (msg) *msg = line.substr(shape.size());
    return true;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the content is in the file before
// the function returns.
void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// "a\n" and "a" both give one element, so a missing final newline cannot be seen here and has to
// be checked on the raw text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/pl-log-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir / "app.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    void log(std::string_view msg) { pl::logTo(path.string(), msg); }
    // The suffix is added to the string because the path operator / would make ".1" a child of
    // app.log.
    fs::path old() const { return fs::path(path.string() + ".1"); }

    fs::path dir;
    fs::path path;
};

TEST_F(LogTest, CreatesMissingFileWithJustTheLine) {
    ::umask(022);
    log("hello");
    const auto ls = lines(readAll(path));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_TRUE(parseLine(ls[0])) << ls[0];
    EXPECT_EQ(readAll(path).back(), '\n');
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The umask set above makes the result predictable: 0666
    // without 022 is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(old()));
}

TEST_F(LogTest, LineIsUtcStampSpaceMessage) {
    // Under a non-UTC zone a local-time stamp would fall outside [t0, t1].
    ::setenv("TZ", "XYZ-9", 1);
    ::tzset();
    // The bounds and the stamp are all whole seconds, so the checks also hold when everything
    // happens within one second.
    const std::time_t t0 = std::time(nullptr);
    log("a message: with  spaces");
    const std::time_t t1 = std::time(nullptr);
    const auto ls = lines(readAll(path));
    ASSERT_EQ(ls.size(), 1u);
    std::string stamp, msg;
    ASSERT_TRUE(parseLine(ls[0], &stamp, &msg)) << ls[0];
    EXPECT_EQ(msg, "a message: with  spaces");
    std::tm tm{};
    ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // timegm reads the fields as UTC; mktime would apply the zone set above and shift the result
    // by nine hours.
    const std::time_t stamped = timegm(&tm);
    EXPECT_GE(stamped, t0);
    EXPECT_LE(stamped, t1);
}

TEST_F(LogTest, AppendsToExistingFile) {
    writeFile(path, "earlier\n");
    log("next");
    const auto ls = lines(readAll(path));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0], "earlier");
    EXPECT_TRUE(parseLine(ls[1])) << ls[1];
}

TEST_F(LogTest, RotatesOnlyAboveLimitAndReplacesOlderGeneration) {
    writeFile(path, std::string(pl::LOG_ROTATE_ABOVE, 'x'));
    writeFile(old(), "older generation\n");

    log("first");  // exactly at the limit: appended in place
    // Kept whole because exactly these bytes must turn up in the rotated file after the next call.
    const std::string afterFirst = readAll(path);
    ASSERT_GT(afterFirst.size(), static_cast<size_t>(pl::LOG_ROTATE_ABOVE));
    EXPECT_EQ(afterFirst.substr(0, pl::LOG_ROTATE_ABOVE), std::string(pl::LOG_ROTATE_ABOVE, 'x'));
    EXPECT_EQ(readAll(old()), "older generation\n");

    log("second");  // now above: old content moves to .1, fresh file
    EXPECT_EQ(readAll(old()), afterFirst);
    const auto ls = lines(readAll(path));
    ASSERT_EQ(ls.size(), 1u);
    std::string msg;
    ASSERT_TRUE(parseLine(ls[0], nullptr, &msg)) << ls[0];
    EXPECT_EQ(msg, "second");
}

enum class Plant { SymlinkToFile, SymlinkToBigFile, DanglingSymlink, Directory, Fifo };

// Indexes the array by enumerator value, so both lists must keep the same order and a new
// enumerator needs a name at its position.
std::string plantName(const ::testing::TestParamInfo<Plant>& info) {
    static const char* const names[] = {"SymlinkToFile", "SymlinkToBigFile", "DanglingSymlink",
                                        "Directory", "Fifo"};
    return names[static_cast<int>(info.param)];
}

class PlantedPath : public LogTest, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedPath, IsLeftAloneAndLineDropped) {
    const fs::path target = dir / "victim";
    // The big target is above the rotation limit, so code that measured the file behind the link
    // would try to rotate.
    const std::string content = GetParam() == Plant::SymlinkToBigFile
                                    ? std::string(pl::LOG_ROTATE_ABOVE + 100, 'v')
                                    : std::string("keep me\n");
    switch (GetParam()) {
        case Plant::SymlinkToFile:
        case Plant::SymlinkToBigFile:
            writeFile(target, content);
            fs::create_symlink(target, path);
            break;
        case Plant::DanglingSymlink:
            fs::create_symlink(target, path);
            break;
        case Plant::Directory:
            fs::create_directory(path);
            break;
        case Plant::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
    }
    // symlink_status does not follow links, so a link still counts as a link, even a dangling one.
    const auto typeBefore = fs::symlink_status(path).type();

    // The FIFO has no reader, so an ordinary blocking open for writing would hang here.
    log("must not land anywhere");

    EXPECT_EQ(fs::symlink_status(path).type(), typeBefore);
    // Going through symlink_status also detects a dangling link at the rotated path, which would
    // appear if the planted link had been renamed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(old())));
    if (GetParam() == Plant::DanglingSymlink) {
        // Opening through the link with permission to create would have made this file.
        EXPECT_FALSE(fs::exists(target));
    } else if (fs::is_regular_file(target)) {
        EXPECT_EQ(readAll(target), content);
    }
    if (GetParam() == Plant::Directory) {
        EXPECT_TRUE(fs::is_empty(path));
    }
}

INSTANTIATE_TEST_SUITE_P(All, PlantedPath,
                         ::testing::Values(Plant::SymlinkToFile, Plant::SymlinkToBigFile,
                                           Plant::DanglingSymlink, Plant::Directory, Plant::Fifo),
                         plantName);

TEST_F(LogTest, FileOwnedBySomeoneElseIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    // The small file covers the append path, the one a byte over the limit covers rotation;
    // neither may touch a foreign file.
    for (const size_t size : {size_t{8}, size_t(pl::LOG_ROTATE_ABOVE + 1)}) {
        const std::string content(size, 'o');
        writeFile(path, content);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        log("dropped");
        EXPECT_EQ(readAll(path), content);
        EXPECT_FALSE(fs::exists(old()));
    }
}

TEST_F(LogTest, ConcurrentLinesStayWholeAndAppearOnceAcrossRotation) {
    // Starts just under the limit so the run crosses it once: racing rotations
    // would clobber each other's fresh file or the .1 generation.
    const std::string filler = std::string(pl::LOG_ROTATE_ABOVE - 20000 - 1, 'f') + "\n";
    writeFile(path, filler);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    // Thread and index make each message unique, so seeing one twice means it was written or kept
    // twice.
    auto message = [](int t, int i) {
        return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
               std::string(64, 'p');
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since a reference would follow the loop counter while the thread
        // runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) log(message(t, i));
        });
    }
    for (auto& th : threads) th.join();

    const std::string rotated = readAll(old());
    // Shows that .1 is the first generation, and being fatal it also keeps the substr below from
    // starting past the end.
    ASSERT_EQ(rotated.substr(0, filler.size()), filler);
    std::set<std::string> seen;
    for (const std::string& text : {rotated.substr(filler.size()), readAll(path)}) {
        for (const std::string& l : lines(text)) {
            std::string msg;
            ASSERT_TRUE(parseLine(l, nullptr, &msg)) << l;
            EXPECT_TRUE(seen.insert(msg).second) << "duplicate: " << l;
        }
    }
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) expected.insert(message(t, i));
    }
    // Set equality catches lost lines as well as messages altered by interleaved writes.
    EXPECT_EQ(seen, expected);
}

}  // namespace
