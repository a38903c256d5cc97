#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "ports/bridge.h"

namespace tinkerholt {

// Larger messages are dropped unread: no page call needs anything near this,
// and parsing them would stall the UI thread.
inline constexpr size_t kMaxPageMessageBytes = 1 << 20;

// A well-formed command call. `id` is the page's call number, echoed in the
// reply; `args` is always an object.
struct PageCall {
    long long id = 0;
    std::string cmd;
    nlohmann::json args;
};

// A note from bridge.js about the page itself ("ready", and test-only kinds),
// with its optional text.
struct PageSignal {
    std::string type;
    std::string text;
};

// A call that can be answered but must not run: reject `id` with `error`.
struct PageRefusal {
    long long id = 0;
    std::string error;
};

// Nothing to do and nobody to answer (not JSON, no usable id, too large).
struct PageDrop {
    std::string reason;
};

using PageMessage = std::variant<PageCall, PageSignal, PageRefusal, PageDrop>;

// Classifies one raw message posted by the page. Never throws; any input
// gives exactly one of the four outcomes.
PageMessage parse_page_message(std::string_view text);

// Gives the call its `from` argument, where it came from as the front end
// knows it ("window", "browser"), over anything the page put there:
// commands that record who asked trust only this.
void set_call_source(PageCall& call, std::string_view source);

// The answer to call `id` as the page's bridge reads it:
// {"t":"reply","id":N,"ok":BOOL,"value":VALUE}, invalid UTF-8 replaced.
std::string reply_text(long long id, const CommandResult& result);

}  // namespace tinkerholt
