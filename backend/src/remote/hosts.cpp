/*
 * Keeps the hosts file and the fleet in step: one fleet source per destination of the file, and a
 * connection for each line without a problem. The constructor reads the file and writes the states
 * file once, then a thread repeats both every `m_poll` until `stop`. `reload` rereads the file
 * only when its stat stamp differs from `m_seen`, and carries over each Host whose line is
 * unchanged. `m_mutex` guards `m_hosts`, which that thread shares with `call` and `call_all`;
 * Hosts taken out of the map are destroyed only after the lock is released. `keep_states` writes
 * this process's pid and each host's state as JSON, which `running_host_states` reads back in
 * other processes.
 */
#include "remote/hosts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sys/clock.h"
#include "sys/fd.h"

namespace tinkerholt::remote {

namespace {

// What tells one state of the file from another without reading it.
std::string file_stamp(const std::filesystem::path& file) {
    struct stat st {};
    // A file that cannot be stat'ed, a missing one for instance, is always "none", so it counts as
    // one state and is read only once until it appears.
    if (::stat(file.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime);
}

// At most this many notifications a minute from one host: a host flapping
// one session cannot flood the desktop.
constexpr size_t kHostNoticesPerMinute = 30;

// The failure shown for a line whose `problem` is set, in both languages.
Bilingual problem_text(const std::string& problem) {
    return {"hosts ファイルのこの行は使えません: " + problem,
            "this line of the hosts file cannot be used: " + problem};
}

}  // namespace

RemoteHosts::RemoteHosts(FleetPublisher& publisher, std::filesystem::path file,
                         ConnectionTiming timing, std::chrono::milliseconds poll,
                         std::optional<std::filesystem::path> states)
    : m_publisher(publisher),
      m_file(std::move(file)),
      m_timing(timing),
      m_poll(poll),
      m_states(std::move(states)) {
    // The hosts exist and the states file is written before the constructor returns; the thread
    // starts last, once every member it uses is set.
    reload();
    keep_states();
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

RemoteHosts::~RemoteHosts() { stop(); }

void RemoteHosts::stop() {
    // The thread is stopped first, so no `reload` can fill `m_hosts` again after the swap below.
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
    std::map<std::string, Host> gone;
    {
        std::lock_guard lock(m_mutex);
        // Only the map is swapped under the lock; the Hosts are destroyed after it, so `call`
        // finds nothing while they end.
        gone.swap(m_hosts);
    }
    gone.clear();  // each ends its feed and thread, and its sessions leave
    // The states file is removed only if this process wrote it; `running_host_states` then finds
    // no file and reports that nothing runs.
    if (m_states && !m_states_kept.empty()) {
        std::error_code ec;
        std::filesystem::remove(*m_states, ec);
        m_states_kept.clear();
    }
}

void RemoteHosts::keep_states() {
    if (!m_states) return;
    nlohmann::json hosts = nlohmann::json::object();
    for (const HostStatus& h : m_publisher.hosts()) {
        std::string words(source_state_name(h.state));
        // For example, 12 sessions give "<state name>, 12 sessions" and 1 gives "1 session"; any
        // other state adds the English error after ": " when there is one.
        if (h.state == SourceState::Connected) {
            words +=
                ", " + std::to_string(h.sessions) + (h.sessions == 1 ? " session" : " sessions");
        } else if (!h.error.en.empty()) {
            words += ": " + h.error.en;
        }
        hosts[h.host] = words;
    }
    // The `replace` handler swaps invalid UTF-8 from host names or errors for a replacement
    // character, so `dump` does not throw.
    const std::string text = nlohmann::json{{"pid", ::getpid()}, {"hosts", hosts}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n";
    // An unchanged text is not written again, so the poll every second leaves the file alone.
    if (text == m_states_kept) return;
    // Its folder is made once: a folder removed meanwhile (the home being
    // cleared away) is not made again from here.
    if (m_states_kept.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(m_states->parent_path(), ec);
    }
    // `m_states_kept` changes only on a successful write, so a failed write is tried again at the
    // next poll.
    if (sys::replace_file(*m_states, text, 0600)) m_states_kept = text;
}

std::optional<HostStates> running_host_states(const std::filesystem::path& file) {
    std::string text;
    sys::SmallFileRead how;
    how.limit = 1 << 20;
    if (!sys::read_small_file(AT_FDCWD, file.c_str(), text, how)) return std::nullopt;
    // With exceptions off, bad JSON yields a discarded value, which the `is_object` test below
    // refuses.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() ||
        !j.contains("hosts") || !j["hosts"].is_object())
        return std::nullopt;
    const long long pid = j["pid"].get<long long>();
    // Signal 0 only tests the pid; EPERM means the process exists under another user, so its
    // states still count.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return std::nullopt;
    HostStates out;
    for (const auto& [host, words] : j["hosts"].items()) {
        if (words.is_string()) out[host] = words.get<std::string>();
    }
    return out;
}

void RemoteHosts::reload() {
    const std::string stamp = file_stamp(m_file);
    if (stamp == m_seen) return;
    auto entries = read_hosts(m_file);
    // `m_seen` is left as it was, so the next poll reads the file again.
    if (!entries) return;  // the next look tries again
    m_seen = stamp;

    std::map<std::string, Host> gone;
    std::vector<std::unique_ptr<HostConnection>> ended;
    std::vector<std::string> order;
    {
        std::lock_guard lock(m_mutex);
        std::map<std::string, Host> next;
        // Each kept Host is moved out of `m_hosts`, so what is left there afterwards is exactly
        // the hosts the file no longer names.
        for (const HostEntry& e : *entries) {
            order.push_back(e.dest);
            Host& h = next[e.dest];
            if (auto was = m_hosts.find(e.dest); was != m_hosts.end()) {
                h = std::move(was->second);
                m_hosts.erase(was);
            }
            // An unchanged line keeps its source and its running connection untouched.
            if (h.entry == e && h.source) continue;
            // A new or changed line: connected afresh, its sessions on show
            // meanwhile.
            if (h.connection) ended.push_back(std::move(h.connection));
            h.entry = e;
            // A changed line reuses its source, so its sessions stay shown until the new
            // connection's list arrives.
            if (!h.source) h.source = m_publisher.add_source({e.dest, ""}, {kHostNoticesPerMinute});
            if (e.problem.empty()) {
                // Every connection gets the same `m_budget`, which bounds all hosts together.
                h.connection = std::make_unique<HostConnection>(e, *h.source, m_timing, &m_budget);
            } else {
                // A problem line gets no connection; one it had before was moved to `ended` above.
                h.source->failed(problem_text(e.problem));
            }
        }
        gone = std::move(m_hosts);
        m_hosts = std::move(next);
    }
    m_publisher.order_hosts(order);
    // What ended goes here, each connection within a second; the hosts no
    // longer named take their sessions with them, and then their share.
    ended.clear();
    std::vector<std::string> left;
    for (const auto& [dest, host] : gone) left.push_back(dest);
    gone.clear();
    // A share is released only once the host's Host and its connection are destroyed.
    for (const auto& dest : left) m_budget.release(dest);
}

void RemoteHosts::run(std::stop_token stop) {
    while (sys::sleep_for(stop, m_poll)) {
        reload();
        keep_states();
    }
}

void RemoteHosts::call(const std::string& host, const std::string& cmd, nlohmann::json args,
                       Lang lang, CommandReply reply) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_hosts.find(host);
        // The call is made under the lock, so `reload` or `stop` cannot take the connection away
        // meanwhile.
        if (it != m_hosts.end() && it->second.connection) {
            it->second.connection->call(cmd, std::move(args), lang, std::move(reply));
            return;
        }
    }
    // Reached for a host that is not in the file and for one whose line has a problem, since
    // neither has a connection.
    ScopedLang scope(lang);
    reply(CommandResult::reject(tr("hosts ファイルにありません", "not in the hosts file")));
}

size_t RemoteHosts::call_all(
    const std::string& cmd, const nlohmann::json& args, Lang lang, std::chrono::milliseconds limit,
    const std::function<void(const std::string& host, const CommandResult&)>& reply) {
    std::vector<std::pair<std::string, HostConnection*>> called;
    std::lock_guard lock(m_mutex);
    // Hosts without a connection are neither called nor counted.
    for (auto& [dest, host] : m_hosts) {
        if (host.connection) called.emplace_back(dest, host.connection.get());
    }
    for (auto& [dest, connection] : called) {
        connection->call(
            cmd, args, lang, [reply, dest](const CommandResult& r) { reply(dest, r); }, limit);
    }
    return called.size();
}

}  // namespace tinkerholt::remote
