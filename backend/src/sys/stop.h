#pragma once

#include <stop_token>

namespace tinkerholt::sys {

// The stop token of the work this thread does for someone (a command that a
// runner runs): a child process started under it ends soon after a stop is
// requested, as if its time limit were up. Without a ScopedStop the token
// can never be requested.
std::stop_token current_stop();

// Sets this thread's stop token for the life of the object; nests.
class ScopedStop {
public:
    explicit ScopedStop(std::stop_token stop);
    ~ScopedStop();
    ScopedStop(const ScopedStop&) = delete;
    ScopedStop& operator=(const ScopedStop&) = delete;

private:
    std::stop_token m_previous;
};

}  // namespace tinkerholt::sys
