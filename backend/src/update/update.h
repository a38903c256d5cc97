#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "update/openers.h"

namespace tinkerholt {

// The answer of `check_update`. Field order is JSON order.
struct UpdateInfo {
    bool has_update = false;
    std::string current;  // the running version
    std::string latest;   // the published version as written; empty when unknown
    std::string url;      // the download page to open
};

nlohmann::ordered_json to_json(const UpdateInfo& info);

// TINKERHOLT_WEBSITE_ORIGIN from the environment when set and not empty,
// else the origin the program was built with (possibly empty).
std::string website_origin();

// True when `published` is a newer version than `running`: both split at
// ".", each part read as an unsigned decimal (anything else counts as 0),
// compared position by position with missing parts as 0.
bool is_newer_version(std::string_view published, std::string_view running);

struct UpdateCheckOptions {
    std::string origin;  // empty: no check, the fallback answer at once
    std::string current_version = TINKERHOLT_VERSION;
    std::chrono::milliseconds timeout{10'000};
};

// Fetches <origin>/latest.json and compares. Any failure (no origin,
// transport, status 400 and above, not JSON) gives the answer "nothing new"
// with the default download page <origin>/#download.
UpdateInfo check_update(const UpdateCheckOptions& options);
UpdateInfo check_update();

// Opens an http:// or https:// address (exact case) in the default browser,
// passing it as a single argument to the platform's opener. Anything else is
// ignored. Waits for the opener; its failures are ignored.
void open_external(std::string_view url);

// The same, telling `failed` why when no browser could be opened (the
// opener is missing or ends with a failure; anything but a web address).
void open_external(std::string_view url, const OpenFailed& failed);

}  // namespace tinkerholt
