#include "fleet/publisher.h"

#include <algorithm>

#include "fleet/snapshot.h"
#include "sys/clock.h"

namespace tinkerholt {

namespace {

std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What follows the name in the body: the reason when the hooks told it.
std::string waiting_body_tail(const Session& s) {
    if (s.waiting_for == "approval") {
        if (s.tool.empty()) return tr(" が許可を待っています", " wants your approval");
        return tr(" が " + s.tool + " の実行許可を待っています", " wants to run " + s.tool);
    }
    if (s.waiting_for == "question") return tr(" が質問しています", " has a question for you");
    if (s.waiting_for == "plan")
        return tr(" がプランの確認を待っています", " has a plan for you to review");
    return tr(" が手を止めて待っています", " is waiting for you");
}

const Session& session_of(const Session& s) { return s; }
const Session& session_of(const Session* s) { return *s; }

// An agent's name in a notification: none for Claude Code, whose
// notifications stay as they always were.
std::string_view agent_title(std::string_view agent) {
    if (agent == kAgentCodex) return "Codex";
    if (agent == kAgentGemini) return "Gemini CLI";
    if (agent == kAgentClaude || agent.empty()) return "";
    return agent;
}

// The one announcing rule (see Announced), over a source's list.
template <class Sessions>
size_t announce(FleetSink& sink, const Sessions& sessions, Announced& memory,
                const AnnounceRule& rule, Announce how, uint64_t now) {
    size_t count = 0;
    if (!memory.seeded && how == Announce::Changes) {
        // A first look: what already waits is not news.
        for (const auto& one : sessions) {
            const Session& s = session_of(one);
            const bool waiting = s.state == State::Waiting;
            count += waiting;
            memory.waiting[s.session_id] = waiting;
        }
        memory.seeded = true;
        return count;
    }
    memory.seeded = true;
    std::erase_if(memory.recent, [&](uint64_t t) { return t + 60'000 <= now; });
    // Everything: announced against no memory at all, which the source's
    // memory then learns, so its next list does not announce them again.
    WaitingMemory fresh;
    WaitingMemory& against = how == Announce::Everything ? fresh : memory.waiting;
    for (const auto& one : sessions) {
        const Session& s = session_of(one);
        const bool waiting = s.state == State::Waiting;
        count += waiting;
        bool& was = against[s.session_id];
        if (waiting && !was && memory.recent.size() < rule.per_minute) {
            sink.notify(waiting_notice(s));
            if (rule.per_minute != SIZE_MAX) memory.recent.push_back(now);
        }
        was = waiting;
    }
    for (auto& [id, waiting] : fresh) memory.waiting[id] = waiting;
    return count;
}

// The badge and "fleet-update" for a list already in fleet order.
void emit_fleet(FleetSink& sink, std::string json, size_t waiting) {
    sink.set_badge(waiting);
    sink.emit("fleet-update", std::move(json));
}

}  // namespace

Notice waiting_notice(const Session& s) {
    Notice notice;
    notice.title = in_both([] { return tr("🔔 入力待ち", "🔔 Your turn"); });
    notice.body = in_both([&] {
        std::string name = s.project.empty() ? tr("エージェント", "An agent") : s.project;
        // Which agent, beside Claude Code's.
        if (const std::string_view kind = agent_title(s.agent); !kind.empty())
            name =
                tr(name + "（" + std::string(kind) + "）", name + " (" + std::string(kind) + ")");
        if (!s.host.empty()) name = tr(s.host + " の " + name, name + " on " + s.host);
        return name + waiting_body_tail(s);
    });
    std::string focus = s.is_subagent && !s.parent.empty() ? s.parent : s.session_id;
    notice.target = NotifyTarget{focus,
                                 s.cwd,
                                 s.request_id,
                                 s.host,
                                 s.agent == kAgentClaude ? std::string() : s.agent,
                                 !s.always.empty()};
    return notice;
}

void publish_fleet(FleetSink& sink, const std::vector<Session>& fleet, WaitingMemory& memory) {
    Announced announced{std::move(memory), true, {}};
    const size_t waiting = announce(sink, fleet, announced, {}, Announce::Changes, 0);
    memory = std::move(announced.waiting);
    emit_fleet(sink, sessions_json_of(fleet_order(fleet)), waiting);
}

std::string_view source_state_name(SourceState state) {
    // In the order of SourceState.
    constexpr std::string_view kNames[] = {"connecting", "connected", "failed"};
    return kNames[static_cast<size_t>(state)];
}

std::string hosts_json(const std::vector<HostStatus>& hosts) {
    std::string out = "[";
    for (const HostStatus& h : hosts) {
        if (out.size() > 1) out += ',';
        out += "{\"host\":" + json_string(h.host) + ",\"state\":\"" +
               std::string(source_state_name(h.state)) + "\",\"error\":" + json_string(h.error.en) +
               ",\"sessions\":" + std::to_string(h.sessions) +
               ",\"last_ms\":" + std::to_string(h.last_ms) +
               ",\"error_ja\":" + json_string(h.error.ja) + "}";
    }
    return out + "]";
}

// One source as the publisher holds it.
struct FleetPublisher::Entry {
    SourceOrigin origin;
    AnnounceRule rule;
    // Its newest list: this machine's, or another machine's.
    std::shared_ptr<const std::vector<Session>> own = std::make_shared<std::vector<Session>>();
    std::shared_ptr<const SharedFleet> shared = std::make_shared<SharedFleet>();
    bool has_list = false;
    bool announced = true;    // its newest list has been announced
    bool everything = false;  // and the next announcement is of every waiting session
    HostStatus status;        // another machine's
    uint64_t dropped_ms = 0;  // when it failed with sessions on show; 0 otherwise

    bool is_host() const { return !origin.host.empty(); }
    size_t size() const { return own->size() + shared->size(); }
    void clear() {
        own = std::make_shared<std::vector<Session>>();
        shared = std::make_shared<SharedFleet>();
        status.sessions = 0;
        dropped_ms = 0;
    }
};

FleetPublisher::FleetPublisher(FleetSink& out, Timing timing)
    : m_out(out), m_timing(std::move(timing)) {
    if (!m_timing.clock) m_timing.clock = [] { return sys::now_ms(); };
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

FleetPublisher::~FleetPublisher() { stop(); }

void FleetPublisher::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_wake.notify_all();
    m_thread.request_stop();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

std::unique_ptr<FleetPublisher::Source> FleetPublisher::add_source(SourceOrigin origin,
                                                                   AnnounceRule rule) {
    auto entry = std::make_unique<Entry>();
    entry->origin = std::move(origin);
    entry->rule = rule;
    entry->status.host = entry->origin.host;
    const Entry* raw = entry.get();
    {
        std::lock_guard lock(m_mutex);
        m_any_hosts = m_any_hosts || entry->is_host();
        m_entries.push_back(std::move(entry));
        ++m_version;
    }
    if (raw->is_host()) changed(false);  // the strip shows it at once
    return std::unique_ptr<Source>(new Source(*this, raw));
}

void FleetPublisher::remove(const Entry* entry) {
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [&](const auto& e) { return e.get() == entry; });
        ++m_version;
    }
    changed(false);
}

void FleetPublisher::order_hosts(const std::vector<std::string>& hosts) {
    {
        std::lock_guard lock(m_mutex);
        auto place = [&](const std::unique_ptr<Entry>& e) {
            if (!e->is_host()) return size_t{0};
            auto it = std::find(hosts.begin(), hosts.end(), e->origin.host);
            return static_cast<size_t>(it - hosts.begin()) + 1;
        };
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [&](const auto& a, const auto& b) { return place(a) < place(b); });
    }
    changed(false);
}

std::vector<HostStatus> FleetPublisher::hosts() const {
    std::lock_guard lock(m_mutex);
    std::vector<HostStatus> out;
    for (const auto& e : m_entries) {
        if (e->is_host()) out.push_back(e->status);
    }
    return out;
}

void FleetPublisher::edit(const Entry* entry, const std::function<Shown(Entry&)>& edit) {
    Shown shown;
    {
        std::lock_guard lock(m_mutex);
        // The handle keeps its entry: it is there until the handle goes.
        shown = edit(const_cast<Entry&>(*entry));
    }
    if (shown != Shown::Same) changed(shown == Shown::ChangedNow);
}

bool FleetPublisher::ready() const {
    for (const auto& e : m_entries) {
        if (!e->is_host() && !e->has_list) return false;
    }
    return true;
}

void FleetPublisher::publish_unlocked(std::unique_lock<std::mutex>& lock) {
    m_publishing = true;
    lock.unlock();
    publish();
    lock.lock();
    m_publishing = false;
    m_next = Clock::now() + m_timing.gap;
    m_wake.notify_all();
}

void FleetPublisher::changed(bool now) {
    std::unique_lock lock(m_mutex);
    m_dirty = true;
    // Until this machine's first look has come, the list would show the
    // other machines alone.
    if (m_stopped || !ready()) return;
    if (now) {
        // Asked for: after the publication under way, never held for the gap.
        m_wake.wait(lock, [&] { return !m_publishing || m_stopped; });
        if (m_stopped) return;
    } else if (m_publishing || Clock::now() < m_next) {
        m_poke = true;
        lock.unlock();
        m_wake.notify_all();
        return;
    }
    publish_unlocked(lock);
    // The thread looks again: at what came meanwhile, and at when a dropped
    // source's sessions are due to leave, which this change may have set.
    m_poke = true;
    lock.unlock();
    m_wake.notify_all();
}

void FleetPublisher::publish() {
    std::vector<std::shared_ptr<const std::vector<Session>>> owns;
    std::vector<std::shared_ptr<const SharedFleet>> shareds;
    std::vector<HostStatus> statuses;
    uint64_t version = 0;
    bool reuse = false;
    bool any_hosts = false;
    std::string json;
    size_t waiting = 0;
    {
        std::lock_guard lock(m_mutex);
        m_dirty = false;
        const uint64_t now = m_timing.clock();
        const auto keep = static_cast<uint64_t>(m_timing.keep.count());
        for (auto& e : m_entries) {
            if (e->dropped_ms != 0 && e->status.state != SourceState::Connected &&
                now >= e->dropped_ms + keep) {
                e->clear();
                ++m_version;
            }
            if (!e->announced) {
                Announced& memory = m_announced[e->origin];
                const Announce how = e->everything ? Announce::Everything : Announce::Changes;
                if (e->is_host()) {
                    std::vector<const Session*> list;
                    list.reserve(e->shared->size());
                    for (const auto& s : *e->shared) list.push_back(s.get());
                    announce(m_out, list, memory, e->rule, how, now);
                } else {
                    announce(m_out, *e->own, memory, e->rule, how, now);
                }
                e->announced = true;
                e->everything = false;
            }
            if (e->is_host()) statuses.push_back(e->status);
        }
        any_hosts = m_any_hosts;
        version = m_version;
        reuse = m_last_valid && m_last_version == version;
        if (reuse) {
            json = m_last_json;
            waiting = m_last_waiting;
        } else {
            for (const auto& e : m_entries) {
                owns.push_back(e->own);
                shareds.push_back(e->shared);
            }
        }
    }
    if (!reuse) {
        std::vector<const Session*> all;
        for (const auto& own : owns) {
            for (const Session& s : *own) all.push_back(&s);
        }
        for (const auto& shared : shareds) {
            for (const auto& s : *shared) all.push_back(s.get());
        }
        const std::vector<const Session*> ordered = fleet_order(all);
        for (const Session* s : ordered) waiting += s->state == State::Waiting;
        json = sessions_json_of(ordered);
        std::lock_guard lock(m_mutex);
        m_last_json = json;
        m_last_waiting = waiting;
        m_last_version = version;
        m_last_valid = true;
    }
    emit_fleet(m_out, std::move(json), waiting);
    if (any_hosts) m_out.emit("hosts-update", hosts_json(statuses));
}

void FleetPublisher::run(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        // The next thing due: a publication held back by the gap, or a
        // dropped source's sessions leaving. Nothing is due while nothing
        // can be published (before this machine's first look, or while
        // another thread publishes): that thread, or the look, pokes us.
        auto due = Clock::now() + std::chrono::hours(1);
        if (ready() && !m_publishing) {
            if (m_dirty) due = std::max(m_next, Clock::now());
            const uint64_t now_ms = m_timing.clock();
            const auto keep = static_cast<uint64_t>(m_timing.keep.count());
            for (const auto& e : m_entries) {
                if (e->dropped_ms == 0 || e->status.state == SourceState::Connected) continue;
                const uint64_t leave = e->dropped_ms + keep;
                const auto left = std::chrono::milliseconds(leave > now_ms ? leave - now_ms : 0);
                due = std::min(due, Clock::now() + left);
            }
        }
        m_wake.wait_until(lock, stop, due, [&] { return m_poke; });
        m_poke = false;
        if (stop.stop_requested() || m_stopped) return;
        if (m_publishing || !ready() || Clock::now() < due) continue;
        publish_unlocked(lock);
    }
}

FleetPublisher::Source::~Source() { m_publisher.remove(m_entry); }

const SourceOrigin& FleetPublisher::Source::origin() const { return m_entry->origin; }

void FleetPublisher::Source::publish(std::vector<Session> sessions, Announce how) {
    auto list = std::make_shared<const std::vector<Session>>(std::move(sessions));
    m_publisher.edit(m_entry, [&](Entry& e) {
        // A first list is published before this returns, as a refresh is:
        // what the front end shows at once is the fleet, not a village not
        // looked at yet.
        const bool now = !e.has_list || how == Announce::Everything;
        // An unchanged list has nothing new to announce: going through every
        // session for it each second is what a quiet fleet would cost.
        if (!e.has_list || *e.own != *list) {
            e.own = std::move(list);
            ++m_publisher.m_version;
            e.announced = false;
        }
        e.has_list = true;
        if (how == Announce::Everything) e.announced = false;
        e.everything = e.everything || how == Announce::Everything;
        return now ? Shown::ChangedNow : Shown::Changed;
    });
}

void FleetPublisher::Source::publish_shared(std::shared_ptr<const SharedFleet> sessions) {
    m_publisher.edit(m_entry, [&](Entry& e) {
        e.status.last_ms = m_publisher.m_timing.clock();
        e.shared = std::move(sessions);
        e.status.sessions = e.shared->size();
        e.has_list = true;
        e.dropped_ms = 0;
        e.announced = false;
        ++m_publisher.m_version;
        return Shown::Changed;
    });
}

void FleetPublisher::Source::heard() {
    // Only its time moves, which the next publication of this machine's
    // fleet carries.
    m_publisher.edit(m_entry, [&](Entry& e) {
        e.status.last_ms = m_publisher.m_timing.clock();
        return Shown::Same;
    });
}

void FleetPublisher::Source::connecting() {
    m_publisher.edit(m_entry, [](Entry& e) {
        e.status.state = SourceState::Connecting;
        return Shown::Changed;
    });
}

void FleetPublisher::Source::connected() {
    m_publisher.edit(m_entry, [](Entry& e) {
        e.status.state = SourceState::Connected;
        e.status.error = {};
        return Shown::Changed;
    });
}

void FleetPublisher::Source::failed(Bilingual why) {
    m_publisher.edit(m_entry, [&](Entry& e) {
        e.status.state = SourceState::Failed;
        e.status.error = std::move(why);
        if (e.size() != 0 && e.dropped_ms == 0) e.dropped_ms = m_publisher.m_timing.clock();
        return Shown::Changed;
    });
}

}  // namespace tinkerholt
