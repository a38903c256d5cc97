// Feeds arbitrary transcript text through the line splitter into one
// session, the way ingest does, and checks what must hold after every line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "check.h"
#include "sessions/ingest.h"
#include "sessions/record.h"

using namespace tinkerholt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In a padded buffer, as ingest reads files: lines are parsed in place,
    // so the sanitizer sees any read past the padding.
    PaddedText text(size);
    if (size > 0) std::memcpy(text.data(), data, size);
    text.resize(size);
    Session s;
    for (std::string_view line : split_lines(text.view())) {
        const Session before = s;
        apply_line(s, text, line, 1'700'000'000'000);
        // A record counts once at most, and counts never go down.
        check(s.msg_count == before.msg_count || s.msg_count == before.msg_count + 1);
        // Being a subagent is for life, and the first session id sticks.
        check(!before.is_subagent || s.is_subagent);
        check(before.session_id.empty() || s.session_id == before.session_id);
        // Only a user or assistant record moves the clock; an ignored line
        // changes nothing at all.
        if (s.msg_count == before.msg_count) {
            check(s.last_ms == before.last_ms && s.last_kind == before.last_kind &&
                  s.cwd == before.cwd && s.tool == before.tool);
        }
        check(s.state == State::None && s.parent.empty());
        // The context window is one of the two, and never shrinks.
        check(s.context_limit == kDefaultContextLimit || s.context_limit == kLargeContextLimit);
        check(s.context_limit >= before.context_limit);
    }
    return 0;
}
