// The transcript tree changing under the running watcher in the ways a real
// disk does: each row starts the watcher (which seeds the tree itself) on a
// temporary tree, changes it while it runs, and checks the sessions and
// record counts the app would publish.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sessions/ingest.h"
#include "sessions/watcher.h"
#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string lines(int n, int from = 0) {
    std::string text;
    for (int i = from; i < from + n; ++i) {
        text += R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{"content":"p)" +
                std::to_string(i) + "\"}}\n";
    }
    return text;
}

void append(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

void rewrite(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The watcher on a thread of its own that the test can leave behind: a
// reader stuck in the tree fails the row instead of hanging the run.
class Running {
public:
    explicit Running(const fs::path& root) {
        auto finished = std::make_shared<std::promise<void>>();
        m_done = finished->get_future();
        std::thread([root, store = m_store, stop = m_stop.get_token(), finished] {
            follow_root(stop, root, *store, {}, nullptr);
            finished->set_value();
        }).detach();
    }
    ~Running() {
        m_stop.request_stop();
        if (m_done.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the watcher did not stop: something in the tree blocks it";
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    Store& store() { return *m_store; }

private:
    StoreHandle m_store = std::make_shared<Store>();
    std::stop_source m_stop;
    std::future<void> m_done;
};

struct Row {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& tmp)> before;  // the tree at start
    std::function<void(const fs::path& root)> change;                       // while running
    std::vector<std::pair<std::string, uint64_t>> counts;  // transcript (below root) -> records
    size_t sessions;                                       // besides the probe
};

std::vector<Row> rows() {
    std::vector<Row> out = {
        {"a transcript truncated and rewritten shorter",
         [](const fs::path& root, const fs::path&) { rewrite(root / "-w/s.jsonl", lines(10)); },
         [](const fs::path& root) { rewrite(root / "-w/s.jsonl", lines(3, 50)); },
         {{"-w/s.jsonl", 3}},
         1},
        {"a transcript replaced by rename",
         [](const fs::path& root, const fs::path&) { rewrite(root / "-w/s.jsonl", lines(10)); },
         [](const fs::path& root) {
             rewrite(root / "-w/s.tmp", lines(15));
             fs::rename(root / "-w/s.tmp", root / "-w/s.jsonl");
         },
         {{"-w/s.jsonl", 15}},
         1},
        {"a FIFO named like a transcript, at start and dropped in later",
         [](const fs::path& root, const fs::path&) {
             rewrite(root / "-w/s.jsonl", lines(2));
             ASSERT_EQ(::mkfifo((root / "-w/x.jsonl").c_str(), 0600), 0);
         },
         [](const fs::path& root) {
             ASSERT_EQ(::mkfifo((root / "-w/y.jsonl").c_str(), 0600), 0);
             append(root / "-w/s.jsonl", lines(1, 2));
         },
         {{"-w/s.jsonl", 3}},
         1},
        {"the folder and its parent missing at start, then created",
         [](const fs::path& root, const fs::path&) { fs::remove_all(root.parent_path()); },
         [](const fs::path& root) {
             rewrite(root / "-w/s.jsonl", lines(4));
             append(root / "-w/sub/agent.jsonl", lines(1));
         },
         {{"-w/s.jsonl", 4}, {"-w/sub/agent.jsonl", 1}},
         2},
        {"the folder deleted and created again",
         [](const fs::path& root, const fs::path&) { rewrite(root / "-w/old.jsonl", lines(2)); },
         [](const fs::path& root) {
             fs::remove_all(root);
             rewrite(root / "-w/new.jsonl", lines(5));
             std::this_thread::sleep_for(50ms);
             append(root / "-w/new.jsonl", lines(1, 5));
         },
         {{"-w/new.jsonl", 6}},
         0},  // new.jsonl alone: old.jsonl and the probe went with the folder
        {"a transcript deleted while running",
         [](const fs::path& root, const fs::path&) {
             rewrite(root / "-w/gone.jsonl", lines(2));
             rewrite(root / "-w/kept.jsonl", lines(1));
         },
         [](const fs::path& root) {
             fs::remove(root / "-w/gone.jsonl");
             append(root / "-w/kept.jsonl", lines(1, 1));
         },
         {{"-w/kept.jsonl", 2}},
         1},
        // Links are followed inside the tree only: one to a folder elsewhere
        // would read transcripts from anywhere on the machine.
        {"a project folder holding a link to a sibling; a project that is a link",
         [](const fs::path& root, const fs::path& tmp) {
             // Links made before and after their target, so one of them is
             // listed first whichever order the file system lists in.
             rewrite(root / "-w-a/a.jsonl", lines(1));
             fs::create_directory_symlink("../-w-b", root / "-w-a/link");
             rewrite(root / "-w-b/s.jsonl", lines(4));
             fs::create_directories(root / "-w-z");
             fs::create_directory_symlink("../-w-b", root / "-w-z/link");
             rewrite(tmp / "elsewhere/t.jsonl", lines(1));
             fs::create_directory_symlink(tmp / "elsewhere", root / "-w-c");
         },
         [](const fs::path& root) {
             // A link to it appearing while running.
             fs::create_directories(root / "-w-y");
             fs::create_directory_symlink("../-w-b", root / "-w-y/link");
             std::this_thread::sleep_for(50ms);
             append(root / "-w-b/s.jsonl", lines(1, 4));
             append(root / "-w-a/link/s.jsonl", lines(1, 5));
             append(root / "-w-c/t.jsonl", lines(1, 1));
         },
         {{"-w-b/s.jsonl", 6}, {"-w-a/a.jsonl", 1}, {"-w-c/t.jsonl", 0}},
         2},
        {"a project folder renamed while running",
         [](const fs::path& root, const fs::path&) {
             rewrite(root / "-w-old/s.jsonl", lines(2));
             rewrite(root / "-w-old/s/subagents/a.jsonl", lines(1));
         },
         [](const fs::path& root) {
             fs::rename(root / "-w-old", root / "-w-new");
             std::this_thread::sleep_for(50ms);
             append(root / "-w-new/s.jsonl", lines(1, 2));
             append(root / "-w-new/s/subagents/a.jsonl", lines(1, 1));
         },
         {{"-w-new/s.jsonl", 3}, {"-w-new/s/subagents/a.jsonl", 2}},
         2},  // the old paths lead nowhere: their sessions go
        {"a project folder unreadable at start, made readable later",
         [](const fs::path& root, const fs::path&) {
             rewrite(root / "-w-x/s.jsonl", lines(3));
             fs::permissions(root / "-w-x", fs::perms::none);
         },
         [](const fs::path& root) {
             fs::permissions(root / "-w-x", fs::perms::owner_all);
             append(root / "-w-x/s.jsonl", lines(1, 3));
         },
         {{"-w-x/s.jsonl", 4}},
         1},
    };

    // A line past the memory cap, written in pieces while another session
    // keeps going: that line is given up, the lines after it count.
    out.push_back({"one transcript receiving a line longer than the cap",
                   [](const fs::path& root, const fs::path&) {
                       rewrite(root / "-w/huge.jsonl", lines(1));
                       rewrite(root / "-w/other.jsonl", lines(1));
                   },
                   [](const fs::path& root) {
                       const std::string piece(1024 * 1024, 'x');
                       append(root / "-w/huge.jsonl", R"({"type":"user","message":{"content":")");
                       for (size_t written = 0; written <= LineReader::kMaxLineBytes;
                            written += piece.size()) {
                           append(root / "-w/huge.jsonl", piece);
                           append(root / "-w/other.jsonl", lines(1));
                       }
                       append(root / "-w/huge.jsonl", "\"}}\n" + lines(1));
                   },
                   {{"-w/huge.jsonl", 2}, {"-w/other.jsonl", 1 + 33}},
                   2});

    // Appending alone: many files, lines written in two pieces.
    Row appending{"appending is untouched", {}, {}, {}, 20};
    appending.before = [](const fs::path& root, const fs::path&) {
        for (int f = 0; f < 20; ++f)
            rewrite(root / "-w" / (std::to_string(f) + ".jsonl"), lines(1));
    };
    appending.change = [](const fs::path& root) {
        const std::string one = lines(1);
        for (int i = 0; i < 1000; ++i) {
            for (int f = 0; f < 20; ++f) {
                auto p = root / "-w" / (std::to_string(f) + ".jsonl");
                append(p, std::string_view(one).substr(0, 17));
                append(p, std::string_view(one).substr(17));
            }
        }
    };
    for (int f = 0; f < 20; ++f)
        appending.counts.push_back({"-w/" + std::to_string(f) + ".jsonl", 1001});
    out.push_back(std::move(appending));
    return out;
}

TEST(TreeChanges, EverySessionShowsTheFileAsItNowIs) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path root = dir.path() / "home/.claude/projects";
        const fs::path probe = root / "-probe/p.jsonl";
        fs::create_directories(root);
        row.before(root, dir.path());
        const bool present = fs::exists(root);

        {
            Running running(root);
            Store& store = running.store();
            auto count = [&](const fs::path& p) {
                auto s = store.session(p);
                return s ? s->msg_count : 0;
            };
            // The watches are in place once a change below the root is seen.
            if (present) {
                for (int i = 0; i < 2000 && count(probe) == 0; ++i) {
                    append(probe, lines(1));
                    std::this_thread::sleep_for(10ms);
                }
                ASSERT_GT(count(probe), 0u);
            }
            row.change(root);

            const size_t want_sessions = row.sessions + (present ? 1 : 0);
            auto settled = [&] {
                for (const auto& [rel, n] : row.counts) {
                    if (count(root / rel) != n) return false;
                }
                return store.size() == want_sessions;
            };
            for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);  // and nothing more arrives
            for (const auto& [rel, n] : row.counts) EXPECT_EQ(count(root / rel), n) << rel;
            EXPECT_EQ(store.size(), want_sessions);
        }
    }
}

}  // namespace
}  // namespace tinkerholt
