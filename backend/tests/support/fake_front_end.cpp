/*
 * Records each FrontEnd call into its own vector under one mutex, so tests can read copies from
 * any thread while the code under test keeps calling in. notify resolves the notice's title and
 * body in the current language before taking the lock. It adds the target's session id to a
 * separate list only when a target is given, so note_targets can be shorter than notes. clear
 * empties every list.
 */
#include "support/fake_front_end.h"

namespace tinkerholt::test {

void FakeFrontEnd::emit(const std::string& event, std::string payload_json) {
    std::lock_guard lock(m_mutex);
    m_events.push_back({event, std::move(payload_json)});
}

void FakeFrontEnd::set_badge(size_t waiting) {
    std::lock_guard lock(m_mutex);
    // A count of 0 is recorded as no title, and any other count as its decimal text; for example,
    // 3 gives "3".
    m_titles.push_back(waiting > 0 ? std::optional(std::to_string(waiting)) : std::nullopt);
}

void FakeFrontEnd::notify(Notice notice) {
    const Lang lang = current_lang();
    std::lock_guard lock(m_mutex);
    m_notes.push_back({notice.title.in(lang), notice.body.in(lang)});
    if (notice.target) m_note_targets.push_back(notice.target->session_id);
}

// Runs the work inline without holding the lock, so work that calls back into this object does not
// deadlock.
void FakeFrontEnd::post(std::function<void()> work) { work(); }

void FakeFrontEnd::show_motion(Motion motion) {
    std::lock_guard lock(m_mutex);
    m_motions.push_back(motion);
}

std::vector<Motion> FakeFrontEnd::motions() const {
    std::lock_guard lock(m_mutex);
    return m_motions;
}

std::vector<std::string> FakeFrontEnd::note_targets() const {
    std::lock_guard lock(m_mutex);
    return m_note_targets;
}

std::vector<FakeFrontEnd::Event> FakeFrontEnd::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<FakeFrontEnd::Note> FakeFrontEnd::notes() const {
    std::lock_guard lock(m_mutex);
    return m_notes;
}

std::vector<std::optional<std::string>> FakeFrontEnd::tray_titles() const {
    std::lock_guard lock(m_mutex);
    return m_titles;
}

void FakeFrontEnd::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
    m_notes.clear();
    m_note_targets.clear();
    m_titles.clear();
    m_motions.clear();
}

}  // namespace tinkerholt::test
