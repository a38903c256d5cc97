// What Claude Code hands a hook or the status-line command on standard
// input, and the lines of the event log the app reads back: anything at
// all, from anyone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "hooks/answer_wire.h"
#include "hooks/event.h"
#include "hooks/statusline.h"

using namespace tinkerholt::hooks;

namespace {

// A permission prompt goes over the socket as one line and reads back as
// the same prompt; what the card shows is one line of at most 300
// characters.
void check_prompt(std::string_view text) {
    auto ask = parse_permission_ask(text);
    if (!ask) return;
    check(!ask->request.empty() && ask->request.find('\n') == std::string::npos);
    size_t chars = 0;
    for (unsigned char c : ask->request) chars += (c & 0xC0) != 0x80;
    check(chars <= kMaxRequestChars);
    const std::string line = ask_line(*ask);
    check(line.find('\n') == line.size() - 1 && line.size() <= kMaxWireLine);
    auto back = parse_ask_line(std::string_view(line).substr(0, line.size() - 1));
    check(back.has_value() && *back == *ask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The app reads any line of the log without harm.
    (void)parse_event_line(text);
    // The hook reads whatever the app's socket says; only an exact answer
    // line is one.
    if (auto a = parse_answer_line(text)) check(answer_line(*a) == std::string(text) + "\n");
    check_prompt(text);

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
