#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tinkerholt::test {

// A child process started from `program` with exactly the given argv
// (argv[0] included), environment and working folder; killed and reaped when
// the object goes away. The constructor returns once the program has
// replaced the forked copy of the test (so /proc shows its own details).
class FakeProcess {
public:
    FakeProcess(const std::filesystem::path& program, std::vector<std::string> argv,
                std::vector<std::string> env, const std::filesystem::path& cwd);
    ~FakeProcess();
    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// The fake agent program built with the tests.
std::filesystem::path fake_claude_path();

}  // namespace tinkerholt::test
