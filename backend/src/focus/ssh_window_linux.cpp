// The local terminal window through which the user reaches another machine:
// a terminal that runs `ssh` to it.
#include <algorithm>

#include "focus/linux.h"

namespace tinkerholt {
namespace {

// Both fields are views into the text given to parse_destination and must not outlive it.
struct Destination {
    std::string_view user;
    std::string_view host;
};

// ssh://user@host:port, user@host or host, as ssh reads them.
Destination parse_destination(std::string_view text) {
    Destination d;
    if (text.starts_with("ssh://")) {
        text.remove_prefix(6);
        if (size_t slash = text.find('/'); slash != std::string_view::npos)
            text = text.substr(0, slash);
        if (size_t colon = text.rfind(':');
            colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos)
            text = text.substr(0, colon);
    }
    // The last '@' splits user from host.
    if (size_t at = text.rfind('@'); at != std::string_view::npos) {
        d.user = text.substr(0, at);
        text = text.substr(at + 1);
    }
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    d.host = text;
    return d;
}

// Splits on spaces only; runs of spaces yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool is_ssh(std::string_view program) {
    size_t slash = program.rfind('/');
    return (slash == std::string_view::npos ? program : program.substr(slash + 1)) == "ssh";
}

}  // namespace

// words[0] is the program and is skipped, as is every word starting with '-'; an option's value is
// still tried as a destination. A user missing on either side matches any user.
bool ssh_runs_to(const std::vector<std::string_view>& words, std::string_view dest) {
    const Destination want = parse_destination(dest);
    if (want.host.empty()) return false;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].empty() || words[i][0] == '-') continue;
        const Destination got = parse_destination(words[i]);
        if (got.host != want.host) continue;
        if (want.user.empty() || got.user.empty() || want.user == got.user) return true;
    }
    return false;
}

// ssh processes whose ancestry holds self are skipped. Candidates are tried in listing order until
// one is raised; otherwise the last outcome is returned, or kNoWindow when the listing fails or
// nothing matches.
WindowOutcome raise_ssh_window(sys::ProcessLister& lister, ProcessTree& tree, WindowRaiser& windows,
                               std::string_view dest, uint32_t self) {
    WindowOutcome outcome;
    auto listing = lister.list();
    if (!listing) return outcome;
    for (const auto& entry : *listing) {
        if (!entry.pid) continue;
        auto words = split_words(entry.command);
        if (words.empty() || !is_ssh(words[0]) || !ssh_runs_to(words, dest)) continue;
        std::vector<uint32_t> chain = ancestry(tree, *entry.pid);
        if (std::find(chain.begin(), chain.end(), self) != chain.end()) continue;
        outcome = windows.raise(chain);
        if (outcome.kind == WindowOutcome::Kind::kRaised) return outcome;
    }
    return outcome;
}

}  // namespace tinkerholt
