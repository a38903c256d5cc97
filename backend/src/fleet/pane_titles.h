#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "sessions/session.h"

namespace tinkerholt {

// Codex and Gemini CLI write nothing while they ask to run a command: their
// files show it running. Both say so in their terminal's title, though
// ("Action Required"), which tmux keeps as the pane's title. Without hooks
// that tell it first, that title is what makes such a session wait.
class PaneTitles {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    struct Sources {
        // A process's launch environment; none when it cannot be read.
        std::function<std::optional<Env>(uint32_t pid)> environment;
        // "PANE TITLE" lines of every pane of the tmux server a TMUX value
        // names; none when tmux does not answer.
        std::function<std::optional<std::string>(const std::string& tmux)> panes;
    };

    // This machine's processes and tmux, each tmux run held to a second.
    PaneTitles();
    explicit PaneTitles(Sources sources) : m_sources(std::move(sources)) {}

    // Makes every live session of `scan`'s agents that works on a call and
    // whose pane (the only agent in its folder, in tmux) is titled "Action
    // Required" wait for approval. Asks each tmux server once, and only
    // while such a session works.
    void apply(std::vector<Session>& sessions, const Scan& scan);

private:
    Sources m_sources;
    // The environment of the processes seen, which does not change.
    std::map<uint32_t, std::optional<Env>> m_envs;
};

}  // namespace tinkerholt
