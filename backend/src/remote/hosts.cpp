#include "remote/hosts.h"

#include <sys/stat.h>

#include <vector>

#include "sys/clock.h"

namespace tinkerholt::remote {

namespace {

// What tells one state of the file from another without reading it.
std::string file_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime);
}

}  // namespace

RemoteHosts::RemoteHosts(FleetMerger& merger, std::filesystem::path file, ConnectionTiming timing,
                         std::chrono::milliseconds poll)
    : m_merger(merger), m_file(std::move(file)), m_timing(timing), m_poll(poll) {
    reload();
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

RemoteHosts::~RemoteHosts() { stop(); }

void RemoteHosts::stop() {
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
    std::map<std::string, std::unique_ptr<HostConnection>> gone;
    {
        std::lock_guard lock(m_mutex);
        gone.swap(m_connections);
    }
    gone.clear();  // each ends its feed and thread
}

void RemoteHosts::reload() {
    const std::string stamp = file_stamp(m_file);
    if (stamp == m_seen) return;
    auto entries = read_hosts(m_file);
    if (!entries) return;  // the next look tries again
    m_seen = stamp;
    m_merger.set_hosts(*entries);

    std::vector<std::unique_ptr<HostConnection>> gone;
    std::lock_guard lock(m_mutex);
    std::map<std::string, std::unique_ptr<HostConnection>> next;
    for (const HostEntry& e : *entries) {
        if (!e.problem.empty()) continue;
        auto was = m_connections.find(e.dest);
        if (was != m_connections.end() && was->second->entry() == e) {
            next[e.dest] = std::move(was->second);
            m_connections.erase(was);
        } else {
            next[e.dest] = std::make_unique<HostConnection>(e, m_merger, m_timing);
        }
    }
    for (auto& [dest, connection] : m_connections) gone.push_back(std::move(connection));
    m_connections = std::move(next);
    // `gone` ends its connections here, each within a second.
}

void RemoteHosts::run(std::stop_token stop) {
    while (sys::sleep_for(stop, m_poll)) reload();
}

void RemoteHosts::call(const std::string& host, const std::string& cmd, nlohmann::json args,
                       Lang lang, CommandReply reply) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_connections.find(host);
        if (it != m_connections.end()) {
            it->second->call(cmd, std::move(args), lang, std::move(reply));
            return;
        }
    }
    ScopedLang scope(lang);
    reply(CommandResult::reject(tr("hosts ファイルにありません", "not in the hosts file")));
}

void RemoteHosts::call_all(const std::string& cmd, const nlohmann::json& args) {
    std::lock_guard lock(m_mutex);
    for (auto& [dest, connection] : m_connections) {
        connection->call(cmd, args, app_lang(), [](const CommandResult&) {});
    }
}

}  // namespace tinkerholt::remote
