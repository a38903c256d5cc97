// Times the session tracking core on a generated transcript tree:
//   python3 bench/gen_corpus.py --out /tmp/corpus --size 200M --days 1
//   build/bench/tinkerholt_bench /tmp/corpus/projects
// Prints figures; nothing here passes or fails.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "app/status.h"
#include "fleet/publish.h"
#include "fleet/snapshot.h"
#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sys/clock.h"
#include "sys/memory.h"
#include "sys/process_table.h"

using namespace tinkerholt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Publishes into nothing; the JSON is still built.
struct NullSink : FleetSink {
    void emit(const std::string&, std::string) override {}
    void set_badge(size_t) override {}
    void notify(Notice) override {}
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Wall and CPU time since construction. CPU time (user and system, this
// process) is the figure to compare with per-core targets on a busy machine.
struct Timer {
    Clock::time_point wall0 = Clock::now();
    double cpu0 = cpu_ms();
    double wall() const { return ms_since(wall0); }
    double cpu() const { return cpu_ms() - cpu0; }
};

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

    // Everything in the window, as at start-up: one worker, then one per core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned workers : {1u, cores}) {
        Store store;
        Timer seed_timer;
        seed(store, root, {}, sys::now_ms(), workers);
        const double seeded = seed_timer.cpu(), seeded_wall = seed_timer.wall();
        // Bytes actually read: files above 20 MiB are read from their last 128 KiB.
        std::vector<fs::path> paths;
        store.for_each([&](const fs::path& p, const Session&) { paths.push_back(p); });
        uint64_t read = 0;
        for (const auto& p : paths) {
            const uint64_t offset = store.offset(p).value_or(0);
            read += offset > 20'971'520 ? 131'072 : offset;
        }
        std::printf(
            "seed, %u worker%s: %zu files (%.1f MiB) in tree, walk %.1f ms; seeded %zu files "
            "(%.1f MiB) in %.1f ms CPU, %.1f ms wall: %.0f MiB/s per core, %.0f MiB/s for the "
            "process\n",
            workers, workers == 1 ? "" : "s", files.size(), tree_bytes(files) / 1048576.0, walk,
            store.size(), read / 1048576.0, seeded, seeded_wall,
            read / 1048576.0 / (seeded / 1000.0), read / 1048576.0 / (seeded_wall / 1000.0));
    }

    // A first full read of every file (what ingest does for unseeded files),
    // for the parser's throughput.
    Store full;
    Timer full_timer;
    for (const auto& f : files) ingest(full, f);
    const double all = full_timer.cpu(), all_wall = full_timer.wall();
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += full.offset(f).value_or(0);
    std::printf(
        "full ingest: %.1f MiB in %.1f ms CPU, %.1f ms wall (%.0f MiB/s per core)   "
        "[target >= 954 MiB/s]\n",
        bytes / 1048576.0, all, all_wall, bytes / 1048576.0 / (all / 1000.0));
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

// A store of `count` sessions spread over 40 project folders, with
// `agents` of them running (half found by session id, half by folder).
StoreHandle synthetic_store(int count, int agents, uint64_t now, Scan& live) {
    auto store = std::make_shared<Store>();
    for (int i = 0; i < count; ++i) {
        Session s;
        s.session_id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
        s.cwd = "/home/dev/src/project-" + std::to_string(i % 40);
        s.project = "project-" + std::to_string(i % 40);
        s.title = std::string(120, 't');
        s.model = "claude-opus-4-5";
        s.branch = "main";
        s.last_kind = i % 3 ? "assistant_tool" : "user";
        s.tool = "Edit";
        s.last_ms = now - static_cast<uint64_t>(i) * 7000;
        s.msg_count = 40;
        s.is_subagent = i % 5 == 0;
        if (s.is_subagent) s.parent = "parent-" + std::to_string(i);
        if (!s.is_subagent && i < agents * 2) {
            if (i % 2 == 0) {
                live.session_ids.insert(s.session_id);
            } else {
                ++live.cwd_counts[s.cwd];
            }
        }
        store->put("/h/.claude/projects/-x/" + s.session_id + ".jsonl", s);
    }
    return store;
}

void bench_snapshot() {
    const uint64_t now = sys::now_ms();
    for (int count : {300, 10000}) {
        Scan live;
        auto store = synthetic_store(count, 20, now, live);
        const int runs = count > 1000 ? 100 : 2000;
        {
            // For comparison: a plain copy of the sessions out of the store
            // under its lock, with no lookups and no prefetching.
            Timer copy_timer;
            size_t copied = 0;
            for (int i = 0; i < runs; ++i) {
                std::vector<Session> list;
                list.reserve(store->size());
                store->for_each([&](const fs::path&, const Session& s) { list.push_back(s); });
                copied += list.size();
            }
            std::printf("copy of %zu sessions out of the store: %.3f ms CPU\n", copied / runs,
                        copy_timer.cpu() / runs);
        }
        Timer timer;
        size_t n = 0;
        EverLive ever;
        for (int i = 0; i < runs; ++i) n += snapshot(*store, live, ever, now).sessions.size();
        std::printf(
            "snapshot of %zu sessions, %zu live ids, %zu live folders (scan given): "
            "%.3f ms CPU, %.3f ms wall%s\n",
            n / runs, live.session_ids.size(), live.cwd_counts.size(), timer.cpu() / runs,
            timer.wall() / runs, count == 10000 ? "   [target < 5 ms]" : "");
    }

    size_t procs = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().native();
        procs += !name.empty() && name[0] >= '0' && name[0] <= '9';
    }
    constexpr int kScans = 200;
    auto proc = sys::make_proc_process_lister();
    Timer scan_timer;
    for (int i = 0; i < kScans; ++i) scan_agents(*proc);
    std::printf(
        "process scan via /proc (%zu processes): %.3f ms CPU, %.3f ms wall   "
        "[target < 2 ms]\n",
        procs, scan_timer.cpu() / kScans, scan_timer.wall() / kScans);
    auto tools = sys::make_tool_process_lister();
    auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) scan_agents(*tools);
    std::printf("process scan via ps (and lsof when agents run): %.2f ms\n", ms_since(t0) / 20);
}

// Runs `count` publishing ticks of a pipeline over `store`; the averages.
struct Ticks {
    double cpu_ms = 0;
    double wall_ms = 0;
    size_t sessions = 0;  // in the last tick
};

Ticks time_ticks(const StoreHandle& store, const FleetInputs& inputs, int count) {
    NullSink sink;
    FleetPipeline pipeline(store, inputs);
    WaitingMemory memory;
    const double c0 = cpu_ms();
    auto t0 = Clock::now();
    Ticks t;
    for (int i = 0; i < count; ++i) {
        std::vector<Session> fleet = pipeline.compute();
        publish_fleet(sink, fleet, memory);
        t.sessions = fleet.size();
    }
    t.cpu_ms = (cpu_ms() - c0) / count;
    t.wall_ms = ms_since(t0) / count;
    return t;
}

// The fleet worker's work of one tick, with 50 sessions in 10 live project
// folders: a /proc scan, the live-folder refresh (listing and reading the
// newest transcripts), the snapshot and the publication.
void bench_fleet_tick(const fs::path& scratch) {
    const fs::path root = scratch / "projects";
    Scan live;
    const std::string line =
        R"({"type":"assistant","sessionId":"s","cwd":"/home/dev/p","message":{"content":)"
        R"([{"type":"tool_use","name":"Edit"}]},"timestamp":"2025-01-02T03:04:05.678Z"})"
        "\n";
    for (int p = 0; p < 10; ++p) {
        const std::string cwd = "/home/dev/src/app" + std::to_string(p);
        const fs::path dir = root / project_dir_name(cwd);
        fs::create_directories(dir);
        for (int f = 0; f < 5; ++f) {
            std::ofstream out(dir / std::string("s").append(std::to_string(f)).append(".jsonl"),
                              std::ios::binary);
            for (int k = 0; k < 200; ++k) out << line;
        }
        live.cwd_counts[cwd] = 1;
    }
    auto store = std::make_shared<Store>();
    seed(store, root, live, sys::now_ms());
    auto proc = sys::make_proc_process_lister();
    // The agents of the scan above stand in for real ones: the /proc scan
    // is taken and its result replaced.
    FleetInputs inputs;
    inputs.root = root;
    inputs.hooks = std::make_shared<hooks::HookFeed>(hooks::state_dir());
    inputs.scan = [&] {
        scan_agents(*proc);
        return live;
    };
    const Ticks t = time_ticks(store, inputs, 300);
    std::printf(
        "fleet tick, %zu sessions, 10 live agents: %.3f ms CPU (%.3f ms wall) = %.3f %% "
        "of one core at one tick a second   [target < 1 %%]\n",
        t.sessions, t.cpu_ms, t.wall_ms, t.cpu_ms / 10.0);
    fs::remove_all(scratch);
}

// A large fleet: `count` recent sessions (a heavy day of agents that fan out
// into subagents), one publication a second as the fleet worker makes it:
// snapshot, order, JSON of every session. No live agents, no files.
void bench_large_fleet(size_t count) {
    sys::keep_freed_memory();  // as the app does
    auto store = std::make_shared<Store>();
    const uint64_t now = sys::now_ms();
    for (size_t i = 0; i < count; ++i) {
        Session s;
        s.session_id = "0000" + std::to_string(i) + "-1111-4222-8333-444444444444";
        s.project = "app" + std::to_string(i % 40);
        s.cwd = "/home/dev/src/" + s.project;
        s.title = "Refactor the parser and add tests for the edge cases " + std::to_string(i);
        s.branch = "main";
        s.model = "claude-opus-4-5";
        s.tool = "Edit";
        s.is_subagent = i % 4 != 0;
        if (s.is_subagent)
            s.parent = "0000" + std::to_string(i - i % 4) + "-1111-4222-8333-444444444444";
        s.last_ms = now - (i * 2'000) % 43'200'000;
        s.msg_count = 40 + i % 300;
        s.last_kind = i % 3 == 0 ? "assistant_tool" : "assistant_text";
        const fs::path path = fs::path("/p") / s.project / (s.session_id + ".jsonl");
        store->put(path, std::move(s));
    }
    FleetInputs inputs;
    inputs.scan = [] { return Scan{}; };
    const Ticks t = time_ticks(store, inputs, 20);
    std::printf(
        "publication of %zu sessions (%zu shown): %.1f ms CPU (%.1f ms wall) = %.2f %% of one "
        "core at one a second   [target < 10 %%]\n",
        count, t.sessions, t.cpu_ms, t.wall_ms, t.cpu_ms / 10.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <projects folder of a generated corpus> [section]\n",
                     argv[0]);
        std::fprintf(stderr, "sections: seed steady snapshot tick large (default: all), status\n");
        return 2;
    }
    const fs::path root = argv[1];
    // One section alone, for a profiler.
    const std::string only = argc > 2 ? argv[2] : "";
    auto run = [&](std::string_view name) { return only.empty() || only == name; };
    if (run("seed")) bench_seed(root);
    if (run("steady")) bench_steady(fs::temp_directory_path() / "tinkerholt-bench-steady");
    if (run("snapshot")) bench_snapshot();
    if (run("tick")) bench_fleet_tick(fs::temp_directory_path() / "tinkerholt-bench-tick");
    if (run("large")) bench_large_fleet(20'000);
    // What `tinkerholt status --json` does, without the desktop libraries
    // the program loads: run alone under /usr/bin/time -v with HOME set.
    if (only == "status") {
        std::ofstream devnull("/dev/null");
        Timer timer;
        print_status(StatusFormat::Json, devnull);
        std::printf("status --json: %.1f ms CPU, %.1f ms wall\n", timer.cpu(), timer.wall());
    }
    return 0;
}
