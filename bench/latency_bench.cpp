// Latency from a line appended to a transcript to the "fleet-update" that
// shows it, through the real watcher and fleet worker (the desktop app's
// threads, with a shell that records when each event arrives):
//   build/bench/tinkerholt_latency_bench [appends]
// Prints the median and the 95th percentile; nothing here passes or fails.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "fleet/publish.h"
#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sessions/watcher.h"
#include "sys/clock.h"

using namespace tinkerholt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wakes the bench when a "fleet-update" carries the awaited record count.
class TimingSink : public FleetSink {
public:
    void emit(const std::string& event, std::string payload) override {
        if (event != "fleet-update") return;
        std::lock_guard lock(m_mutex);
        m_last = std::move(payload);
        m_at = Clock::now();
        m_changed.notify_all();
    }
    void set_badge(size_t) override {}
    void notify(Notice) override {}

    // When the first update whose text holds `needle` arrived.
    std::optional<Clock::time_point> wait_for(const std::string& needle,
                                              std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit,
                                [&] { return m_last.find(needle) != std::string::npos; }))
            return std::nullopt;
        return m_at;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_last;
    Clock::time_point m_at;
};

// A record whose working folder marks it, so its publication can be found.
std::string user_line(int n) {
    std::string line = R"({"type":"user","cwd":"/w/mark)";
    line += std::to_string(n);
    line += R"(","message":{"content":"p"}})";
    line += '\n';
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const int appends = argc > 1 ? std::atoi(argv[1]) : 100;
    const fs::path root = fs::temp_directory_path() / "tinkerholt-bench-latency" / "projects";
    fs::remove_all(root.parent_path());
    // 50 sessions in 10 folders, as in a busy day.
    std::vector<fs::path> files;
    for (int p = 0; p < 10; ++p) {
        for (int f = 0; f < 5; ++f) {
            std::string name = std::to_string(p * 5 + f);
            name.insert(0, 1, 's').append(".jsonl");
            files.push_back(root / ("-w-app" + std::to_string(p)) / name);
            fs::create_directories(files.back().parent_path());
            std::ofstream(files.back(), std::ios::binary) << user_line(0);
        }
    }

    auto store = std::make_shared<Store>();
    seed(*store, root, {}, sys::now_ms());
    TimingSink shell;
    FleetInputs inputs;
    inputs.root = root;
    inputs.hooks = std::make_shared<hooks::HookFeed>(hooks::state_dir());
    FleetWorker fleet(shell, store, inputs);
    auto watcher = make_transcript_watcher(root);
    if (!watcher) return 1;
    std::jthread watching([&](std::stop_token stop) {
        run_watcher(stop, root, *store, **watcher, [&] { fleet.nudge(); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::mt19937 rng(1);
    std::vector<double> ms;
    for (int i = 0; i < appends; ++i) {
        // Appends land anywhere in the tick's second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
        const size_t k = rng() % files.size();
        const auto t0 = Clock::now();
        std::ofstream(files[k], std::ios::binary | std::ios::app) << user_line(1000 + i);
        auto at =
            shell.wait_for("/w/mark" + std::to_string(1000 + i) + "\"", std::chrono::seconds(5));
        if (!at) {
            std::printf("append %d: no update within 5 s\n", i);
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    }
    watching.request_stop();
    watching.join();
    fs::remove_all(root.parent_path());
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf(
        "append -> fleet-update, %zu appends over 50 sessions: median %.1f ms, p95 %.1f ms, "
        "max %.1f ms   [target median < 150 ms]\n",
        ms.size(), pct(0.5), pct(0.95), ms.back());
    return 0;
}
