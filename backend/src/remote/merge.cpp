/*
 * Merges this machine's session list with each remote host's list and publishes one result to a
 * FleetSink, either from the calling thread when the gap allows or from a worker thread that the
 * constructor starts. Every mutation edits state under m_mutex and then calls changed(), which
 * publishes at once or pokes the worker. m_version counts changes to what the merged list is made
 * of, so publish() rebuilds the sessions JSON only when that count has moved and otherwise resends
 * the cached text. m_publishing keeps at most one publication running, and nothing is published
 * until publish_local has delivered this machine's list.
 */
#include "remote/merge.h"

#include <algorithm>

#include "fleet/snapshot.h"
#include "sys/clock.h"

namespace tinkerholt::remote {

namespace {

std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Bilingual problem_text(const std::string& problem) {
    return {"hosts ファイルのこの行は使えません: " + problem,
            "this line of the hosts file cannot be used: " + problem};
}

}  // namespace

std::string_view host_state_name(HostState state) {
    switch (state) {
        case HostState::Connecting:
            return "connecting";
        case HostState::Connected:
            return "connected";
        case HostState::Failed:
            return "failed";
    }
    return "";
}

std::string hosts_json(const std::vector<HostStatus>& hosts) {
    std::string out = "[";
    for (const HostStatus& h : hosts) {
        if (out.size() > 1) out += ',';
        out += "{\"host\":" + json_string(h.host) + ",\"state\":\"" +
               std::string(host_state_name(h.state)) + "\",\"error\":" + json_string(h.error.en) +
               ",\"sessions\":" + std::to_string(h.sessions) +
               ",\"last_ms\":" + std::to_string(h.last_ms) +
               ",\"error_ja\":" + json_string(h.error.ja) + "}";
    }
    return out + "]";
}

FleetMerger::FleetMerger(FleetSink& out, Timing timing) : m_out(out), m_timing(std::move(timing)) {
    if (!m_timing.clock) m_timing.clock = [] { return sys::now_ms(); };
    // m_thread is the last member, so the worker starts only after every other member has been
    // built.
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

FleetMerger::~FleetMerger() { stop(); }

void FleetMerger::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_thread.request_stop();
    // If stop() runs on the worker itself, the thread cannot join itself, so it only asks the
    // worker to stop.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

FleetMerger::Host* FleetMerger::find(const std::string& host) {
    for (Host& h : m_hosts) {
        // Problem entries are skipped, so connection callbacks for such a name find nothing and
        // change nothing.
        if (h.status.host == host && !h.problem) return &h;
    }
    return nullptr;
}

void FleetMerger::set_hosts(const std::vector<HostEntry>& entries) {
    {
        std::lock_guard lock(m_mutex);
        std::vector<Host> next;
        for (const HostEntry& e : entries) {
            auto was = std::find_if(m_hosts.begin(), m_hosts.end(),
                                    [&](const Host& h) { return h.status.host == e.dest; });
            Host h;
            // An old entry, with its fleet, status and drop time, is carried over only if it is
            // still a problem line or still a real host. Names that are no longer listed vanish
            // along with the old m_hosts.
            if (was != m_hosts.end() && was->problem == !e.problem.empty()) h = std::move(*was);
            h.status.host = e.dest;
            h.problem = !e.problem.empty();
            if (h.problem) {
                h.status.state = HostState::Failed;
                h.status.error = problem_text(e.problem);
            }
            next.push_back(std::move(h));
        }
        m_hosts = std::move(next);
        m_any_hosts = m_any_hosts || !entries.empty();
        ++m_version;
    }
    changed();
}

void FleetMerger::publish_local(const std::vector<Session>& fleet, WaitingMemory& memory) {
    {
        std::unique_lock lock(m_mutex);
        // If no hosts have ever been named, the local list goes straight out and none of the
        // merger's own state is touched.
        if (!m_any_hosts) {
            lock.unlock();
            publish_fleet(m_out, fleet, memory);
            return;
        }
    }
    announce_waiting(m_out, fleet, memory);
    {
        std::lock_guard lock(m_mutex);
        // Only a different list bumps m_version. The same list still calls changed(), whose
        // publication then resends the cached JSON.
        if (!m_have_local || *m_local != fleet) {
            m_local = std::make_shared<const std::vector<Session>>(fleet);
            m_have_local = true;
            ++m_version;
        }
    }
    changed();
}

void FleetMerger::edit_host(const std::string& host, const std::function<bool(Host&)>& edit) {
    {
        std::lock_guard lock(m_mutex);
        Host* h = find(host);
        if (!h || !edit(*h)) return;
    }
    changed();
}

void FleetMerger::host_connecting(const std::string& host) {
    edit_host(host, [](Host& h) {
        h.status.state = HostState::Connecting;
        return true;
    });
}

void FleetMerger::host_connected(const std::string& host) {
    edit_host(host, [](Host& h) {
        h.status.state = HostState::Connected;
        h.status.error = {};
        return true;
    });
}

void FleetMerger::host_fleet(const std::string& host, std::shared_ptr<const HostFleet> fleet,
                             bool is_new) {
    edit_host(host, [&](Host& h) {
        h.status.last_ms = m_timing.clock();
        // The same list again: only its time moves, which the next
        // publication of this machine's fleet carries.
        if (!is_new) return false;
        h.fleet = std::move(fleet);
        h.status.sessions = h.fleet->size();
        h.dropped_ms = 0;
        h.announced = false;
        ++m_version;
        return true;
    });
}

void FleetMerger::host_failed(const std::string& host, Bilingual error) {
    edit_host(host, [&](Host& h) {
        h.status.state = HostState::Failed;
        h.status.error = std::move(error);
        // The drop time is taken once, at the first failure with sessions on show. Repeated failed
        // reconnections therefore do not delay the clearing, and only a new list resets it.
        if (!h.fleet->empty() && h.dropped_ms == 0) h.dropped_ms = m_timing.clock();
        return true;
    });
}

std::vector<HostStatus> FleetMerger::hosts() const {
    std::lock_guard lock(m_mutex);
    std::vector<HostStatus> out;
    for (const Host& h : m_hosts) out.push_back(h.status);
    return out;
}

void FleetMerger::publish_unlocked(std::unique_lock<std::mutex>& lock) {
    // While m_publishing is set, changed() on other threads only pokes the worker, so two
    // publications never overlap.
    m_publishing = true;
    lock.unlock();
    publish();
    lock.lock();
    m_publishing = false;
    // Example: with a 50 ms gap, a publication ending at t gives m_next = t+50, and a change
    // arriving at t+20 is published by run() at t+50.
    m_next = Clock::now() + m_timing.gap;
}

void FleetMerger::changed() {
    std::unique_lock lock(m_mutex);
    m_dirty = true;
    // Until this machine's first look has come, the list would show the
    // other machines alone.
    if (m_stopped || !m_have_local) return;
    if (m_publishing || Clock::now() < m_next) {
        m_poke = true;
        lock.unlock();
        m_wake.notify_one();
        return;
    }
    publish_unlocked(lock);
    // The thread looks again: at what came meanwhile, and at when a dropped
    // host's sessions are due to leave, which this change may have set.
    m_poke = true;
    lock.unlock();
    m_wake.notify_one();
}

void FleetMerger::announce_host(Host& host, Memory& memory, uint64_t now) {
    if (!memory.seeded) {
        for (const auto& s : *host.fleet)
            memory.waiting[s->session_id] = s->state == State::Waiting;
        memory.seeded = true;
        return;
    }
    // Times older than a minute leave the window. With notices_per_minute 30, a 31st session
    // turning waiting within 60 s gets no notice.
    std::erase_if(memory.recent, [&](uint64_t t) { return t + 60'000 <= now; });
    for (const auto& s : *host.fleet) {
        const bool waiting = s->state == State::Waiting;
        // A session not seen before reads as not waiting, so one that arrives already waiting is
        // announced.
        bool& was = memory.waiting[s->session_id];
        if (waiting && !was && memory.recent.size() < m_timing.notices_per_minute) {
            m_out.notify(waiting_notice(*s));
            memory.recent.push_back(now);
        }
        // This is stored even when the limit held the notice back, so that change is never
        // announced later.
        was = waiting;
    }
}

void FleetMerger::publish() {
    std::shared_ptr<const std::vector<Session>> local;
    std::vector<std::shared_ptr<const HostFleet>> fleets;
    std::vector<HostStatus> statuses;
    uint64_t version = 0;
    bool reuse = false;
    std::string json;
    size_t waiting = 0;
    {
        std::lock_guard lock(m_mutex);
        m_dirty = false;
        const uint64_t now = m_timing.clock();
        const auto keep = static_cast<uint64_t>(m_timing.keep.count());
        for (Host& h : m_hosts) {
            if (h.dropped_ms != 0 && h.status.state != HostState::Connected &&
                now >= h.dropped_ms + keep) {
                h.fleet = std::make_shared<const HostFleet>();
                h.status.sessions = 0;
                h.dropped_ms = 0;
                ++m_version;
            }
            if (!h.announced) {
                announce_host(h, m_memory[h.status.host], now);
                h.announced = true;
            }
            statuses.push_back(h.status);
        }
        version = m_version;
        // An unchanged version means nothing merged has changed, so the cached JSON and waiting
        // count are reused.
        reuse = m_last_valid && m_last_version == version;
        if (reuse) {
            json = m_last_json;
            waiting = m_last_waiting;
        } else {
            local = m_local;
            // Only shared pointers are copied here; the lists are merged after the lock is
            // released.
            for (const Host& h : m_hosts) fleets.push_back(h.fleet);
        }
    }
    if (!reuse) {
        std::vector<const Session*> all;
        all.reserve(local->size());
        for (const Session& s : *local) all.push_back(&s);
        for (const auto& fleet : fleets) {
            for (const auto& s : *fleet) all.push_back(s.get());
        }
        // Sessions are ordered by state rank, then newest last_ms first. The sort is stable, so
        // ties keep local sessions ahead of remote ones and hosts in file order.
        std::stable_sort(all.begin(), all.end(), [](const Session* a, const Session* b) {
            const int ra = state_rank(a->state), rb = state_rank(b->state);
            return ra != rb ? ra < rb : a->last_ms > b->last_ms;
        });
        for (const Session* s : all) waiting += s->state == State::Waiting;
        json = sessions_json_of(all);
        std::lock_guard lock(m_mutex);
        m_last_json = json;
        m_last_waiting = waiting;
        // This stores the version read at the snapshot, so a change made during the build moves
        // m_version past it and forces a rebuild next time.
        m_last_version = version;
        m_last_valid = true;
    }
    m_out.set_badge(waiting);
    m_out.emit("fleet-update", std::move(json));
    // This goes out on every publication, because statuses change without bumping m_version.
    m_out.emit("hosts-update", hosts_json(statuses));
}

void FleetMerger::run(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        // The next thing due: a publication held back by the gap, or a
        // dropped host's sessions leaving. Nothing is due while nothing can
        // be published (before this machine's first look, or while another
        // thread publishes): that thread, or the look, pokes us.
        auto due = Clock::now() + std::chrono::hours(1);
        if (m_have_local && !m_publishing) {
            if (m_dirty) due = std::max(m_next, Clock::now());
            const uint64_t now_ms = m_timing.clock();
            const auto keep = static_cast<uint64_t>(m_timing.keep.count());
            for (const Host& h : m_hosts) {
                if (h.dropped_ms == 0 || h.status.state == HostState::Connected) continue;
                const uint64_t leave = h.dropped_ms + keep;
                // Converts the millisecond clock's remaining time to the steady clock. For
                // example, dropped_ms 1 000, keep 300 000 and now 250 000 give 51 000 ms, and an
                // overdue drop gives 0.
                const auto left = std::chrono::milliseconds(leave > now_ms ? leave - now_ms : 0);
                due = std::min(due, Clock::now() + left);
            }
        }
        m_wake.wait_until(lock, stop, due, [&] { return m_poke; });
        m_poke = false;
        if (stop.stop_requested() || m_stopped) return;
        // A poke that comes before the due time only makes the loop work out the due time again.
        if (m_publishing || !m_have_local || Clock::now() < due) continue;
        publish_unlocked(lock);
    }
}

}  // namespace tinkerholt::remote
