/*
 * Helpers for the focus tests. `Child` forks, puts the child in its own process group, silences
 * its output and runs the program in a given folder. Destruction kills that whole group and reaps
 * the child. `eventually` polls a condition every 20 ms.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tinkerholt::test {

// A background program, killed with its process group at the end.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string dir = cwd.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            // What the helpers print is of no use to the tests.
            int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            // 126 for a failed chdir, 127 for a failed exec.
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Not copyable, or two destructors would kill and wait on one group.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

template <typename F>
bool eventually(F ready, int tries = 500) {
    for (int i = 0; i < tries; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace tinkerholt::test
