#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tinkerholt::web {

// The address to listen on, as given by --listen HOST:PORT. An IPv6 host is
// written in brackets ("[::1]:7391") and kept here without them.
struct ListenAddress {
    std::string host;
    uint16_t port = 0;
};

// Parses HOST:PORT; the host must be an IP literal or "localhost". Returns
// nothing for anything else (no port, a port out of range, a name).
std::optional<ListenAddress> parse_listen(std::string_view text);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// True for 0.0.0.0 and ::, which listen on every interface.
bool is_wildcard_host(std::string_view host);

// The host as it appears in an address: IPv6 in brackets.
std::string host_for_url(std::string_view host);

// Whether a request's Host header names the address being served. For a
// loopback address: 127.0.0.1, localhost or [::1] with the bound port. For
// a wildcard address: any IP literal or localhost with the bound port. For
// any other address: that address with the bound port. Names that could be
// pointed at this machine by someone else's DNS are refused.
bool host_allowed(std::string_view host_header, const ListenAddress& bound);

// Compares two secrets in time that depends only on their lengths.
bool secrets_equal(std::string_view a, std::string_view b);

// The embedded file name for a raw (still percent-encoded) request path, or
// nothing when the path must not be looked up: dot segments, encoded
// slashes or backslashes, NUL, bad escapes. "/" means index.html.
std::optional<std::string> page_name_for_path(std::string_view raw_path);

// The value of one cookie in a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// The value of `Authorization: Bearer VALUE`.
std::optional<std::string> bearer_token(std::string_view header);

// 32 random bytes from the OS as 64 hex digits; empty when the source fails.
std::string random_hex_token();

}  // namespace tinkerholt::web
