#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/registry.h"
#include "fleet/publish.h"
#include "ports/bridge.h"
#include "sessions/session.h"
#include "sys/process_table.h"

namespace tinkerholt {

// Whether the village types into the agents' terminals: only where it
// answers, as the user chose.
enum class Typing { Off, On };

// `reply` (arguments `sessionId`, `text`): types the text into the terminal
// of a session that waits for the user's next prompt, as the last look of
// `fleet` showed it, and presses Enter. Answers {"where", "text"}: the tool
// and what was typed where; rejects with why not (typing off, no longer
// waiting, no terminal, text that cannot be typed as written, a tool that
// failed).
CommandResult reply_answer(Typing typing, const LocalFleet& fleet,
                           const std::vector<std::string>& args);

// `choose` (arguments `sessionId`, `option`): chooses the option of the
// question a session waits on, by its number key in the terminal's dialog.
// Answers and rejects as reply_answer does.
CommandResult choose_answer(Typing typing, const LocalFleet& fleet,
                            const std::vector<std::string>& args);

// Marks each main session that waits for a reply or a choice with the
// terminal its agent can be typed into (`terminal`), and clears it on every
// other. What it found for an agent is kept while that process runs, so a
// session that keeps waiting costs a look at one /proc file.
class TerminalFinder {
public:
    TerminalFinder();
    TerminalFinder(std::unique_ptr<sys::ProcessLister> lister,
                   std::unique_ptr<sys::ProcessInspector> inspector);
    ~TerminalFinder();

    void mark(std::vector<Session>& sessions, const std::vector<RegistryEntry>& registry);

private:
    struct Found {
        uint32_t pid = 0;
        std::optional<std::string> start;  // the process's start, to tell a pid used again
        std::string terminal;              // "" when none
        uint64_t at_ms = 0;                // when looked, for a session whose agent was not found
    };
    std::unique_ptr<sys::ProcessLister> m_lister;
    std::unique_ptr<sys::ProcessInspector> m_inspector;
    std::unordered_map<std::string, Found> m_found;  // by session id
};

}  // namespace tinkerholt
