#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace tinkerholt::test {

// Records every call; `post` runs the work at once on the calling thread.
class FakeShell : public Shell {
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
    void set_tray_title(std::optional<std::string> title) override;
    void set_menu_labels(std::string open, std::string quit) override;
    void notify(std::string title, std::string body) override;
    void notify(std::string title, std::string body, NotifyTarget target) override;
    void show_main_window() override;
    void post(std::function<void()> work) override;

    // Thread-safe copies of what was recorded so far.
    std::vector<Event> events() const;
    std::vector<Note> notes() const;
    // The session ids of the notes that named an agent, in order.
    std::vector<std::string> note_targets() const;
    std::vector<std::optional<std::string>> tray_titles() const;
    std::pair<std::string, std::string> menu_labels() const;
    int shows() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::vector<Note> m_notes;
    std::vector<std::string> m_note_targets;
    std::vector<std::optional<std::string>> m_titles;
    std::pair<std::string, std::string> m_labels;
    int m_shows = 0;
};

}  // namespace tinkerholt::test
