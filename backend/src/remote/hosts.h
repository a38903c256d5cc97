#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ports/bridge.h"
#include "remote/connection.h"
#include "remote/merge.h"

namespace tinkerholt::remote {

// The hosts of the hosts file, each with its connection: reads the file at
// once, then looks at it every `poll` and follows its changes (a new line
// connects, a removed one disconnects and takes its sessions away, a changed
// program connects again). A file that cannot be read leaves the hosts as
// they were.
class RemoteHosts {
public:
    RemoteHosts(FleetMerger& merger, std::filesystem::path file, ConnectionTiming timing,
                std::chrono::milliseconds poll);
    RemoteHosts(FleetMerger& merger, std::filesystem::path file)
        : RemoteHosts(merger, std::move(file), ConnectionTiming{}, std::chrono::seconds(1)) {}
    ~RemoteHosts();  // disconnects every host
    RemoteHosts(const RemoteHosts&) = delete;
    RemoteHosts& operator=(const RemoteHosts&) = delete;

    // Sends a command to the feed of `host` (see HostConnection::call); a
    // host that is not in the file is refused in `lang`.
    void call(const std::string& host, const std::string& cmd, nlohmann::json args, Lang lang,
              CommandReply reply);
    // The same to every connected host, answers unheard.
    void call_all(const std::string& cmd, const nlohmann::json& args);

    // Stops following the file and disconnects every host.
    void stop();

private:
    void reload();
    void run(std::stop_token stop);

    FleetMerger& m_merger;
    std::filesystem::path m_file;
    ConnectionTiming m_timing;
    std::chrono::milliseconds m_poll;
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<HostConnection>> m_connections;
    std::string m_seen;  // what the file's identity and time were at the last read
    std::jthread m_thread;
};

}  // namespace tinkerholt::remote
