/*
 * Records each Shell call under one mutex, for tests to read back as copies from any thread. Both
 * notify overloads append to the notes, but only the targeted one also appends a session id, so
 * note_targets lines up with notes only when every note had a target. Menu labels keep just the
 * last pair set, and show_main_window only counts calls. clear resets everything except the menu
 * labels.
 */
#include "support/fake_shell.h"

namespace tinkerholt::test {

void FakeShell::emit(const std::string& event, std::string payload_json) {
    std::lock_guard lock(m_mutex);
    m_events.push_back({event, std::move(payload_json)});
}

void FakeShell::set_tray_title(std::optional<std::string> title) {
    std::lock_guard lock(m_mutex);
    m_titles.push_back(std::move(title));
}

void FakeShell::set_menu_labels(std::string open, std::string quit) {
    std::lock_guard lock(m_mutex);
    // Overwrites rather than appends, so only the most recent pair is kept.
    m_labels = {std::move(open), std::move(quit)};
}

void FakeShell::notify(std::string title, std::string body) {
    std::lock_guard lock(m_mutex);
    m_notes.push_back({std::move(title), std::move(body)});
}

// Uses the same note list as the untargeted overload, while the target's session id goes to a
// parallel list.
void FakeShell::notify(std::string title, std::string body, NotifyTarget target) {
    std::lock_guard lock(m_mutex);
    m_notes.push_back({std::move(title), std::move(body)});
    m_note_targets.push_back(std::move(target.session_id));
}

std::vector<std::string> FakeShell::note_targets() const {
    std::lock_guard lock(m_mutex);
    return m_note_targets;
}

void FakeShell::show_main_window() {
    std::lock_guard lock(m_mutex);
    ++m_shows;
}

void FakeShell::post(std::function<void()> work) { work(); }

std::vector<FakeShell::Event> FakeShell::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<FakeShell::Note> FakeShell::notes() const {
    std::lock_guard lock(m_mutex);
    return m_notes;
}

std::vector<std::optional<std::string>> FakeShell::tray_titles() const {
    std::lock_guard lock(m_mutex);
    return m_titles;
}

std::pair<std::string, std::string> FakeShell::menu_labels() const {
    std::lock_guard lock(m_mutex);
    return m_labels;
}

int FakeShell::shows() const {
    std::lock_guard lock(m_mutex);
    return m_shows;
}

// m_labels is left as it was, so menu_labels after clear still returns the last pair set.
void FakeShell::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
    m_notes.clear();
    m_note_targets.clear();
    m_titles.clear();
    m_shows = 0;
}

}  // namespace tinkerholt::test
