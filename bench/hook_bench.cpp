// Times `tinkerholt hook` as Claude Code runs it: a fresh process per event,
// the event's JSON on standard input, waited for to its end.
//   build/bench/tinkerholt_hook_bench build/tinkerholt [runs]
// Prints the median and the spread of the wall time and of the CPU time the
// child used (steadier on a busy machine), next to the cost of starting
// /bin/true the same way; nothing here passes or fails. A permission prompt
// is timed twice: from a plain entry, and from an entry that lets the
// village answer while no app runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    double wall_ms = -1;
    double cpu_ms = -1;
};

// One run: spawn, write the input, close, wait. `option`: one more
// argument after "hook", when not null.
Sample run_once(const char* program, const std::string& input, const char* option) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "tinkerholt";
    char arg1[] = "hook";
    std::string arg2 = option ? option : "";
    char* argv[] = {arg0, arg1, option ? arg2.data() : nullptr, nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return {};
    }
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Sample out;
    out.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto ms = [](timeval t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    out.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
    return out;
}

void report(const char* label, const char* program, const std::string& input, int runs,
            const char* option = nullptr) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        Sample s = run_once(program, input, option);
        wall.push_back(s.wall_ms);
        cpu.push_back(s.cpu_ms);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    auto at = [](const std::vector<double>& t, double q) {
        return t[static_cast<size_t>(q * (t.size() - 1))];
    };
    std::printf(
        "%-42s wall median %6.2f ms (p10 %6.2f, p90 %6.2f)   cpu median %5.2f ms   (%d runs)\n",
        label, at(wall, 0.5), at(wall, 0.1), at(wall, 0.9), at(cpu, 0.5), runs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH/TO/tinkerholt [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 500;
    // A private state folder: the log this writes is thrown away.
    std::string dir = (std::filesystem::temp_directory_path() / "th-hook-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
    // A runtime folder where no app answers: a prompt's hook finds nobody
    // to wait for and must cost what any other event does.
    const std::string run = dir + "/run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

    const std::string head =
        R"({"session_id":"0b7f3c1e-5d2a-4e7b-9a1c-2f6d8e4b3a90","transcript_path":"/home/u/.claude/projects/-w/0b7f3c1e-5d2a-4e7b-9a1c-2f6d8e4b3a90.jsonl","cwd":"/w","permission_mode":"default",)";
    const std::string pre =
        head +
        R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"make -j4","description":"Build"},"tool_use_id":"toolu_01"})";
    const std::string post =
        head + R"("hook_event_name":"PostToolUse","tool_name":"Read","tool_response":")" +
        std::string(1 << 20, 'x') + R"("})";

    const std::string prompt =
        head +
        R"("hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"make -j4","description":"Build"},"permission_suggestions":[]})";

    report("/bin/true (process start alone)", "/bin/true", "", runs);
    report("hook, PreToolUse (0.3 KB)", argv[1], pre, runs);
    report("hook, PermissionRequest", argv[1], prompt, runs);
    report("hook, PermissionRequest, answers, no app", argv[1], prompt, runs, "--timeout=120");
    report("hook, PostToolUse (1 MB result)", argv[1], post, std::max(runs / 5, 20));
    std::filesystem::remove_all(dir);
    return 0;
}
