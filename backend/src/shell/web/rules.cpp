#include "shell/web/rules.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>

namespace tinkerholt::web {

namespace {

bool is_ipv4(std::string_view host) {
    in_addr a{};
    return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

bool is_ipv6(std::string_view host) {
    in6_addr a{};
    return inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
}

bool ip_equal(std::string_view a, std::string_view b) {
    if (is_ipv4(a) && is_ipv4(b)) {
        in_addr x{}, y{};
        inet_pton(AF_INET, std::string(a).c_str(), &x);
        inet_pton(AF_INET, std::string(b).c_str(), &y);
        return x.s_addr == y.s_addr;
    }
    if (is_ipv6(a) && is_ipv6(b)) {
        in6_addr x{}, y{};
        inet_pton(AF_INET6, std::string(a).c_str(), &x);
        inet_pton(AF_INET6, std::string(b).c_str(), &y);
        return std::equal(std::begin(x.s6_addr), std::end(x.s6_addr), std::begin(y.s6_addr));
    }
    return false;
}

// Splits "host:port" / "[v6]:port" into its parts.
std::optional<ListenAddress> split_host_port(std::string_view text) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!is_ipv6(host)) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return ListenAddress{std::string(host), static_cast<uint16_t>(value)};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<ListenAddress> parse_listen(std::string_view text) {
    auto address = split_host_port(text);
    if (!address) return std::nullopt;
    if (address->host != "localhost" && !is_ipv4(address->host) && !is_ipv6(address->host))
        return std::nullopt;
    return address;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    in_addr a{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a) == 1)
        return (ntohl(a.s_addr) >> 24) == 127;
    return ip_equal(host, "::1");
}

bool is_wildcard_host(std::string_view host) {
    return ip_equal(host, "0.0.0.0") || ip_equal(host, "::");
}

std::string host_for_url(std::string_view host) {
    std::string out;
    bool bracket = is_ipv6(host);
    if (bracket) out.push_back('[');
    out.append(host);
    if (bracket) out.push_back(']');
    return out;
}

bool host_allowed(std::string_view host_header, const ListenAddress& bound) {
    auto given = split_host_port(host_header);
    if (!given || given->port != bound.port) return false;
    const std::string& h = given->host;
    if (is_loopback_host(bound.host)) {
        return h == "localhost" || ip_equal(h, "127.0.0.1") || ip_equal(h, "::1") ||
               ip_equal(h, bound.host);
    }
    if (is_wildcard_host(bound.host)) return h == "localhost" || is_ipv4(h) || is_ipv6(h);
    return ip_equal(h, bound.host);
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer one is looked at whatever the contents.
    size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::optional<std::string> page_name_for_path(std::string_view raw_path) {
    if (!raw_path.starts_with('/')) return std::nullopt;
    std::string decoded;
    for (size_t i = 0; i < raw_path.size(); ++i) {
        char c = raw_path[i];
        if (c == '%') {
            if (i + 2 >= raw_path.size()) return std::nullopt;
            int hi = hex_value(raw_path[i + 1]), lo = hex_value(raw_path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            char d = static_cast<char>(hi * 16 + lo);
            // An encoded separator or NUL never names a file of the page.
            if (d == '/' || d == '\\' || d == '\0') return std::nullopt;
            decoded.push_back(d);
            i += 2;
        } else {
            if (c == '\\' || c == '\0') return std::nullopt;
            decoded.push_back(c);
        }
    }
    std::string_view rest(decoded);
    rest.remove_prefix(1);
    if (rest.empty()) return std::string("index.html");
    // Every segment must be a plain name.
    size_t start = 0;
    while (start <= rest.size()) {
        auto slash = rest.find('/', start);
        auto segment = rest.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(rest);
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        auto pair = trim(header.substr(0, semi));
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name)
            return std::string(trim(pair.substr(eq + 1)));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::optional<std::string> bearer_token(std::string_view header) {
    header = trim(header);
    constexpr std::string_view kScheme = "Bearer ";
    if (header.size() <= kScheme.size()) return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = header[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        char k = kScheme[i];
        if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
        if (c != k) return std::nullopt;
    }
    return std::string(trim(header.substr(kScheme.size())));
}

std::string random_hex_token() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace tinkerholt::web
