#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "hooks/answer_wire.h"

namespace tinkerholt::hooks {

// Input bigger than this (a huge tool result) is read to its end but not
// parsed; the event is dropped.
inline constexpr size_t kMaxInputBytes = 16 << 20;

// How long the hook waits for its input to end. Claude Code writes it at
// once, but with hundreds of hooks on a busy machine that can take more than
// a second; input that never ends still ends the hook within this time.
inline constexpr std::chrono::milliseconds kInputPatience{10'000};

struct HookOptions {
    // How long to wait for the input to end.
    std::chrono::milliseconds patience = kInputPatience;
    // The timeout of the entry that runs this hook, when it was installed to
    // let the village answer (`hook --timeout=SECONDS`); none: it never
    // waits for an answer.
    std::optional<std::chrono::seconds> answer_timeout;
    // Where a decision is printed.
    int out_fd = STDOUT_FILENO;
    // The answers folder; none: $XDG_RUNTIME_DIR's (answers_dir()).
    std::optional<std::filesystem::path> answers_dir;
    // The user the app must run as: us.
    uid_t app_uid = ::geteuid();
    // The longest wait for a subagent's prompt.
    std::chrono::milliseconds subagent_wait = kSubagentWait;
};
// Reads all of `in_fd` into `out`, waiting at most `patience` for its end.
// False when it did not end in time, could not be read or was larger than
// kMaxInputBytes.
bool read_input(int in_fd, std::string& out, std::chrono::milliseconds patience);

// `tinkerholt hook`, run by Claude Code for each lifecycle event: reads the
// event from `in_fd`, appends one line to the event log and returns 0. A
// permission prompt, with an answer timeout given, is first handed to the
// running app when one answers, and the hook waits for its answer until the
// timeout's margin (a subagent's for at most kSubagentWait): a decision is
// printed exactly as Claude Code reads it; a moot prompt, an app that goes
// away and the end of the wait print nothing. It prints nothing else, ever,
// and always returns 0; gives up waiting for input after `patience`.
int run_hook(int in_fd, const HookOptions& options = {});

// The options of a hook command line (`args`: what follows "hook"):
// "--timeout=SECONDS" gives the answer timeout. Anything it does not know
// is passed over, so the hook still runs.
HookOptions hook_options(int argc, char** args);

}  // namespace tinkerholt::hooks
