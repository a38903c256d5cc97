// What Claude Code hands a hook on standard input, and the lines of the
// event log the app reads back: anything at all, from anyone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "hooks/event.h"

using namespace tinkerholt::hooks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The app reads any line of the log without harm.
    (void)parse_event_line(text);

    auto event = parse_hook_input(text, 1'700'000'000'000);
    if (!event) return 0;
    // The hook appends exactly one line, which reads back as the very event
    // it wrote: nothing in the input can split it or change its meaning.
    const std::string line = event_line(*event);
    check(!line.empty() && line.find('\n') == line.size() - 1);
    auto back = parse_event_line(std::string_view(line).substr(0, line.size() - 1));
    check(back.has_value() && *back == *event);
    check(event->session_id.size() <= kMaxIdBytes && event->tool.size() <= kMaxToolBytes);
    return 0;
}
