#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tinkerholt {

// True for an address that begins with "https://" or "http://", exact case.
bool is_web_address(std::string_view url);

// `open URL`, waited for, output and status discarded (macOS, where `open`
// hands the address over and returns).
void open_with_open(std::string_view url);

// `xdg-open URL`, not waited for: on some desktops it runs the browser in
// the foreground and would hold the caller until the browser closes.
void open_with_xdg_open(std::string_view url);

// Why no browser opened, in words: called at most once, maybe later and from
// another thread.
using OpenFailed = std::function<void(const std::string& why)>;

// The same two, telling `failed` when the opener cannot start or ends with a
// failure.
void open_with_open(std::string_view url, const OpenFailed& failed);
void open_with_xdg_open(std::string_view url, OpenFailed failed);

}  // namespace tinkerholt
