#include "support/fake_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tinkerholt::test {

FakeProcess::FakeProcess(const std::filesystem::path& program, std::vector<std::string> argv,
                         std::vector<std::string> env, const std::filesystem::path& cwd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return;
    m_pid = pid;
    // Wait until the exec has finished: the process's executable is then
    // the program rather than the test binary, and its command line is set
    // (the kernel names the new executable a little before it sets that).
    std::error_code ec;
    auto want = std::filesystem::canonical(program, ec);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 1000; ++i) {
        auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
        if (!ec && exe == want) {
            std::ifstream cmdline(proc + "/cmdline");
            if (cmdline.get() != std::ifstream::traits_type::eof()) return;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FakeProcess::~FakeProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

std::filesystem::path fake_claude_path() {
    return std::filesystem::path(TH_FAKES_DIR) / "claude" / "claude";
}

}  // namespace tinkerholt::test
