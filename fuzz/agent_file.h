// What must hold after every line of another agent's session file, read the
// way ingest reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "check.h"
#include "sessions/ingest.h"
#include "sessions/record.h"

inline int fuzz_agent_file(const uint8_t* data, size_t size, const char* path,
                           std::string_view agent) {
    using namespace tinkerholt;
    PaddedText text(size);
    if (size > 0) std::memcpy(text.data(), data, size);
    text.resize(size);
    Session s = new_session_for(path, agent);
    const std::string first_id = s.session_id;
    for (std::string_view line : split_lines(text.view())) {
        const Session before = s;
        apply_line(s, text, line, 1'700'000'000'000);
        // Counts never go down, except when the whole chat is written anew.
        check(s.msg_count >= before.msg_count || agent != "codex");
        // No parent and no state of its own, always its kind; only a Gemini
        // CLI chat can say it is a subagent's.
        check(s.parent.empty() && s.state == State::None);
        check(!s.is_subagent || agent == "gemini");
        check(s.agent == agent);
        // A rollout's session is the one its name gives.
        check(agent != "codex" || s.session_id == first_id);
        // What a card shows stays on one line.
        check(s.tool.find('\n') == std::string::npos && s.title.find('\n') == std::string::npos);
    }
    return 0;
}
