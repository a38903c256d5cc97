#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ports/lang.h"

namespace tinkerholt {

// The agent a notification is about: what its "Show" action focuses.
struct NotifyTarget {
    std::string session_id;  // the session to focus (a subagent's parent)
    std::string cwd;
    // A permission prompt the notification can answer (its Allow and Deny
    // actions); "" for none.
    std::string request_id;
    std::string host = {};   // the machine it runs on; "" for this one
    std::string agent = {};  // its kind of agent; "" for Claude Code
    // The prompt offers an "always allow" (a third action).
    bool always = false;
};

// A system notification, in both languages: each reader sees it in their own.
struct Notice {
    Bilingual title;
    Bilingual body;
    // Where the notification service supports actions, one about an agent
    // carries a "Show" action that focuses its terminal.
    std::optional<NotifyTarget> target;
};

// Where the core's published state goes: the page's events, the waiting
// count and the notifications. Each front end implements it; tests use a
// recording fake. Every method may be called from any thread; none reports
// failure, since the core has nothing useful to do about a missing tray or
// notification service.
class FleetSink {
public:
    virtual ~FleetSink() = default;

    // An event for the page with a JSON text payload. Every event carries a
    // whole state (the fleet, the usage): the newest of each name is what a
    // page that was away gets when it is back.
    virtual void emit(const std::string& event, std::string payload_json) = 0;

    // How many agents wait for the user: the tray's label (none at 0), a
    // browser tab's title.
    virtual void set_badge(size_t waiting) = 0;

    virtual void notify(Notice notice) = 0;
};

}  // namespace tinkerholt
