#include "hooks/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tinkerholt::hooks {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

HookEvent stop(uint64_t ms) { return HookEvent{ms, EventKind::Stop, "s", "", "", ""}; }

std::vector<uint64_t> times(const std::vector<HookEvent>& events) {
    std::vector<uint64_t> out;
    for (const auto& e : events) out.push_back(e.ms);
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(EventLog, AppendCreatesAPrivateFolderAndFile) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "state" / "tinkerholt";
    ASSERT_TRUE(append_line(dir, event_line(stop(1))));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(log_path(dir)), 0600u);

    // A folder that was opened up is closed again; the log is still written.
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(append_line(dir, event_line(stop(2))));
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(EventLog, AppendRefusesWhatItDoesNotOwn) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "tinkerholt";
    fs::create_directories(dir);
    const fs::path elsewhere = tmp.write("elsewhere", "");
    fs::create_symlink(elsewhere, log_path(dir));
    EXPECT_FALSE(append_line(dir, event_line(stop(1)))) << "the log is a symbolic link";
    EXPECT_EQ(fs::file_size(elsewhere), 0u);

    fs::remove(log_path(dir));
    ::mkfifo(log_path(dir).c_str(), 0600);
    EXPECT_FALSE(append_line(dir, event_line(stop(1)))) << "a FIFO must neither block nor be fed";

    EXPECT_FALSE(append_line(tmp.write("file", "") / "sub", "x\n")) << "no folder can be made";
}

TEST(EventLogReader, ReadsEachLineOnceAndWaitsForTheRestOfALine) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "tinkerholt";
    EventLogReader reader(dir);
    EXPECT_TRUE(reader.read_new().empty()) << "no folder yet";

    append_line(dir, event_line(stop(1)));
    append_line(dir, "not json\n");
    append_line(dir, event_line(stop(2)));
    EXPECT_EQ(times(reader.read_new()), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(reader.read_new().empty());

    // A line written in two pieces counts once, when it is complete.
    const std::string line = event_line(stop(3));
    append_line(dir, line.substr(0, 10));
    EXPECT_TRUE(reader.read_new().empty());
    append_line(dir, line.substr(10));
    EXPECT_EQ(times(reader.read_new()), (std::vector<uint64_t>{3}));
}

TEST(EventLogReader, FollowsRotationWithoutLossOrRepeats) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "tinkerholt";
    // Some history in the rotated log, read first by a new reader.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    std::ofstream(rotated_path(dir)) << event_line(stop(1));
    ::chmod(rotated_path(dir).c_str(), 0600);
    append_line(dir, event_line(stop(2)));
    EventLogReader reader(dir);
    EXPECT_EQ(times(reader.read_new()), (std::vector<uint64_t>{1, 2}));

    // Fill the log past its limit: the line that crosses it is still in the
    // old file, the next one starts the new one.
    std::vector<uint64_t> want;
    uint64_t ms = 100;
    while (!fs::exists(rotated_path(dir)) || fs::file_size(rotated_path(dir)) < 100) {
        want.push_back(ms);
        append_line(dir, event_line(stop(ms++)));
        if (ms % 1000 == 0) {
            // Read part of the way, so the reader is in the middle of the old file.
            auto got = times(reader.read_new());
            ASSERT_EQ(got, want);
            want.clear();
        }
        if (ms > 100000) FAIL() << "never rotated";
    }
    want.push_back(ms);
    append_line(dir, event_line(stop(ms)));
    EXPECT_EQ(times(reader.read_new()), want);
    EXPECT_LT(fs::file_size(log_path(dir)), kRotateBytes);
}

TEST(EventLogReader, IgnoresALogOthersCouldHaveWritten) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "tinkerholt";
    append_line(dir, event_line(stop(1)));

    ::chmod(log_path(dir).c_str(), 0622);
    EXPECT_TRUE(EventLogReader(dir).read_new().empty()) << "writable by others";
    ::chmod(log_path(dir).c_str(), 0600);

    if (::geteuid() == 0) {
        // Only root can hand a file to someone else.
        ASSERT_EQ(::chown(log_path(dir).c_str(), 65534, 65534), 0);
        EXPECT_TRUE(EventLogReader(dir).read_new().empty()) << "owned by another user";
        ASSERT_EQ(::chown(log_path(dir).c_str(), 0, 0), 0);
    }

    const fs::path link = tmp.path() / "link";
    fs::create_directories(link);
    fs::rename(log_path(dir), link / "events.jsonl");
    fs::create_symlink(link / "events.jsonl", log_path(dir));
    EXPECT_TRUE(EventLogReader(dir).read_new().empty()) << "a symbolic link";
}

}  // namespace
}  // namespace tinkerholt::hooks
