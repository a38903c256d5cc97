#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/front_end.h"

namespace tinkerholt::test {

// Records every call; `post` runs the work at once on the calling thread.
class FakeFrontEnd : public FrontEnd {
public:
    struct Event {
        std::string name;
        std::string payload;
    };
    struct Note {
        std::string title;
        std::string body;
        bool operator==(const Note&) const = default;
    };

    void emit(const std::string& event, std::string payload_json) override;
    void set_badge(size_t waiting) override;
    // Kept in the language current on the calling thread.
    void notify(Notice notice) override;
    void post(std::function<void()> work) override;
    void show_motion(Motion motion) override;

    // Thread-safe copies of what was recorded so far.
    std::vector<Event> events() const;
    std::vector<Note> notes() const;
    // The session ids of the notes that named an agent, in order.
    std::vector<std::string> note_targets() const;
    // The badges as the tray shows them: the count, or nothing at 0.
    std::vector<std::optional<std::string>> tray_titles() const;
    // Every motion mode shown, in order.
    std::vector<Motion> motions() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::vector<Note> m_notes;
    std::vector<std::string> m_note_targets;
    std::vector<std::optional<std::string>> m_titles;
    std::vector<Motion> m_motions;
};

}  // namespace tinkerholt::test
