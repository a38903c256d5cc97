#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "fleet/publisher.h"
#include "ports/bridge.h"
#include "remote/connection.h"

namespace tinkerholt::remote {

// The hosts of the hosts file, each a source of the fleet with its
// connection: reads the file at once, then looks at it every `poll` and
// follows its changes (a new line connects, a removed one disconnects and
// takes its sessions away, a changed program connects again; a line with a
// problem is shown failed, saying what it is). A file that cannot be read
// leaves the hosts as they were.
class RemoteHosts {
public:
    // With `states`, each host's state is kept there for `hosts list` while
    // this runs (see running_host_states).
    RemoteHosts(FleetPublisher& publisher, std::filesystem::path file, ConnectionTiming timing,
                std::chrono::milliseconds poll,
                std::optional<std::filesystem::path> states = std::nullopt);
    RemoteHosts(FleetPublisher& publisher, std::filesystem::path file)
        : RemoteHosts(publisher, std::move(file), ConnectionTiming{}, std::chrono::seconds(1),
                      hosts_state_path()) {}
    ~RemoteHosts();  // disconnects every host
    RemoteHosts(const RemoteHosts&) = delete;
    RemoteHosts& operator=(const RemoteHosts&) = delete;

    // Sends a command to the feed of `host` (see HostConnection::call); a
    // host that is not in the file is refused in `lang`.
    void call(const std::string& host, const std::string& cmd, nlohmann::json args, Lang lang,
              CommandReply reply);
    // The same to every host of the file, each answer (or refusal) given to
    // `reply` with its host, within `limit`. Returns how many hosts were
    // called: `reply` is called that many times, maybe before this returns.
    size_t call_all(
        const std::string& cmd, const nlohmann::json& args, Lang lang,
        std::chrono::milliseconds limit,
        const std::function<void(const std::string& host, const CommandResult&)>& reply);

    // Stops following the file and disconnects every host.
    void stop();

private:
    void reload();
    // Keeps the hosts' states in m_states when they changed.
    void keep_states();
    void run(std::stop_token stop);

    // One line of the file: its source, and its connection unless the line
    // has a problem.
    struct Host {
        HostEntry entry;
        std::unique_ptr<FleetPublisher::Source> source;
        std::unique_ptr<HostConnection> connection;  // last: it feeds the source
    };

    FleetPublisher& m_publisher;
    std::filesystem::path m_file;
    ConnectionTiming m_timing;
    std::chrono::milliseconds m_poll;
    HostsBudget m_budget;  // what the hosts hold together
    std::optional<std::filesystem::path> m_states;
    std::string m_states_kept;  // what m_states holds
    std::mutex m_mutex;
    std::map<std::string, Host> m_hosts;
    std::string m_seen;  // what the file's identity and time were at the last read
    std::jthread m_thread;
};

// The states that the app or serve running here keeps in `file`, in words
// by destination; nothing when none runs (no file, or its writer is gone).
std::optional<HostStates> running_host_states(const std::filesystem::path& file);

}  // namespace tinkerholt::remote
