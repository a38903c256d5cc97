// Times the session tracking core on a generated transcript tree:
//   python3 bench/gen_corpus.py --out /tmp/corpus --size 200M --days 1
//   build/bench/tinkerholt_bench /tmp/corpus/projects
// Prints figures; nothing here passes or fails.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/live.h"
#include "fleet/snapshot.h"
#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sys/clock.h"
#include "sys/process_table.h"

using namespace tinkerholt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

uint64_t tree_bytes(const std::vector<fs::path>& files) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& f : files) total += fs::file_size(f, ec);
    return total;
}

void bench_seed(const fs::path& root) {
    std::vector<fs::path> files;
    auto t0 = Clock::now();
    collect_jsonl(root, files);
    double walk = ms_since(t0);

    // Everything in the window, as at start-up.
    auto store = std::make_shared<Store>();
    t0 = Clock::now();
    seed(store, root, {}, sys::now_ms());
    double seeded = ms_since(t0);
    uint64_t read = 0;
    for (const auto& [path, offset] : store->offsets) read += offset;
    std::printf("seed: %zu files (%.1f MiB) in tree, walk %.1f ms; seeded %zu files in %.1f ms\n",
                files.size(), tree_bytes(files) / 1048576.0, walk, store->sessions.size(), seeded);

    // A first full read of every file (what ingest does for unseeded files),
    // for the parser's throughput.
    auto full = std::make_shared<Store>();
    t0 = Clock::now();
    for (const auto& f : files) ingest(full, f);
    double all = ms_since(t0);
    uint64_t bytes = 0;
    for (const auto& [path, offset] : full->offsets) bytes += offset;
    std::printf("full ingest: %.1f MiB in %.1f ms (%.0f MiB/s)\n", bytes / 1048576.0, all,
                bytes / 1048576.0 / (all / 1000.0));
}

void bench_steady(const fs::path& scratch) {
    fs::create_directories(scratch);
    constexpr int kFiles = 50;
    constexpr int kAppends = 20000;
    auto store = std::make_shared<Store>();
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(scratch / std::string("s").append(std::to_string(i)).append(".jsonl"));
        std::ofstream(files.back(), std::ios::binary | std::ios::trunc);
    }
    const std::string line =
        R"({"parentUuid":"a","isSidechain":false,"userType":"external","cwd":"/home/dev/src/app",)"
        R"("sessionId":"0f0e","version":"2.0.1","gitBranch":"main","type":"assistant","message":)"
        R"({"model":"claude-opus-4-5","id":"msg_1","type":"message","role":"assistant","content":)"
        R"([{"type":"tool_use","id":"toolu_1","name":"Edit","input":{"file_path":"/x.cpp"}}]},)"
        R"("timestamp":"2025-01-02T03:04:05.678Z","uuid":"b"})"
        "\n";
    double ingest_ms = 0;
    for (int i = 0; i < kAppends; ++i) {
        const auto& f = files[i % kFiles];
        std::ofstream(f, std::ios::binary | std::ios::app) << line;
        auto t0 = Clock::now();
        ingest(store, f);
        ingest_ms += ms_since(t0);
    }
    std::printf("steady ingest: %d appended lines (%zu B each), %.2f us per ingest\n", kAppends,
                line.size(), ingest_ms * 1000.0 / kAppends);
    fs::remove_all(scratch);
}

void bench_snapshot() {
    auto store = std::make_shared<Store>();
    LiveClaude live;
    const uint64_t now = sys::now_ms();
    for (int i = 0; i < 300; ++i) {
        Session s;
        s.session_id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
        s.cwd = "/home/dev/src/project-" + std::to_string(i % 40);
        s.project = "project-" + std::to_string(i % 40);
        s.title = std::string(120, 't');
        s.last_kind = i % 3 ? "assistant_tool" : "user";
        s.tool = "Edit";
        s.last_ms = now - static_cast<uint64_t>(i) * 7000;
        s.is_subagent = i % 5 == 0;
        if (s.is_subagent) s.parent = "parent-" + std::to_string(i);
        store->sessions["/h/.claude/projects/-x/" + s.session_id + ".jsonl"] = s;
        if (i % 10 == 0) live.session_ids.insert(s.session_id);
        if (i % 8 == 0) live.cwd_counts[s.cwd] = 2;
    }
    constexpr int kRuns = 2000;
    auto t0 = Clock::now();
    size_t n = 0;
    for (int i = 0; i < kRuns; ++i) n += snapshot(store, live, now, std::nullopt).size();
    std::printf("snapshot of %zu sessions (scan given): %.1f us\n", n / kRuns,
                ms_since(t0) * 1000.0 / kRuns);

    constexpr int kScans = 50;
    auto proc = sys::make_proc_process_lister();
    t0 = Clock::now();
    for (int i = 0; i < kScans; ++i) live_claude(*proc);
    std::printf("process scan via /proc: %.2f ms\n", ms_since(t0) / kScans);
    auto tools = sys::make_tool_process_lister();
    t0 = Clock::now();
    for (int i = 0; i < kScans; ++i) live_claude(*tools);
    std::printf("process scan via ps (and lsof when agents run): %.2f ms\n", ms_since(t0) / kScans);
    t0 = Clock::now();
    for (int i = 0; i < kScans; ++i) snapshot(store);
    std::printf("full snapshot of 300 sessions with /proc scan: %.2f ms\n", ms_since(t0) / kScans);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <projects folder of a generated corpus>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    bench_seed(root);
    bench_steady(fs::temp_directory_path() / "tinkerholt-bench-steady");
    bench_snapshot();
    return 0;
}
