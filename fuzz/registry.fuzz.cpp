// A file of Claude Code's registry of live sessions (~/.claude/sessions/
// <pid>.json): anything at all, as any program could have written it.
#include "agents/registry.h"

#include <cstdint>
#include <string_view>

#include "check.h"

using namespace tinkerholt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto e = parse_registry_entry(text, 4242);
    if (!e) return 0;
    // What is kept is what the fleet can trust: the file's own process, a
    // known status, an id and texts of bounded size, a pane that names one.
    check(e->pid == 4242);
    check(e->status == "busy" || e->status == "idle" || e->status == "waiting");
    check(!e->session_id.empty() && e->session_id.size() <= 128);
    check(e->name.size() <= 4 * 200 && e->waiting_for.size() <= 4 * 200);
    for (char c : e->name + e->waiting_for)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    check(e->tmux.empty() || registry_pane(e->tmux).starts_with("%"));
    check(e->cwd.empty() || e->cwd.front() == '/');
    return 0;
}
