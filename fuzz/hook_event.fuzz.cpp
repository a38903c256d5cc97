// What Claude Code hands a hook or the status-line command on standard
// input, and the lines of the event log the app reads back: anything at
// all, from anyone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "hooks/event.h"
#include "hooks/statusline.h"

using namespace tinkerholt::hooks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The app reads any line of the log without harm.
    (void)parse_event_line(text);

    // The status line prints one line, with nothing that could steer the
    // terminal, and keeps only ids it would trust.
    if (auto in = parse_status_line_input(text)) {
        const std::string line = status_line_text(*in);
        for (char c : line) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        check(in->session_id.empty() || plausible_id(in->session_id));
        StatusLineState state = merge_status_line({}, *in, 1'700'000'000'000);
        check(state.sessions.size() <= 1);
    }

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
