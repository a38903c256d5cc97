#include "hooks/feed.h"

#include <memory>
#include <mutex>

#include "hooks/event_log.h"
#include "hooks/fold.h"

namespace tinkerholt::hooks {
namespace {

struct Feed {
    std::mutex mutex;
    HookStates states;
    std::unique_ptr<EventLogReader> reader;  // null without a state folder
    bool reading = false;                    // a caller is reading the log
};

Feed& feed() {
    static Feed* f = [] {
        auto* f = new Feed;  // lives as long as the process, like the store
        if (auto dir = state_dir()) f->reader = std::make_unique<EventLogReader>(*dir);
        return f;
    }();
    return *f;
}

}  // namespace

void apply_hook_events(std::vector<Session>& sessions, uint64_t now_ms) {
    Feed& f = feed();
    bool read = false;
    {
        std::lock_guard lock(f.mutex);
        if (f.reader && !f.reading) f.reading = read = true;
    }
    std::vector<HookEvent> events;
    // Another caller reading now: this snapshot uses what is folded so far.
    if (read) events = f.reader->read_new();

    std::lock_guard lock(f.mutex);
    if (read) {
        for (const auto& e : events) f.states.add(e);
        f.reading = false;
    }
    apply_hook_states(sessions, f.states, now_ms);
}

}  // namespace tinkerholt::hooks
