#include "usage/diag.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "sys/setting.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

std::mutex g_sink_mutex;
std::function<void(const std::string&)> g_sink;

std::string escape(std::string_view text, bool quotes_and_backslashes) {
    std::string valid = sys::lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char ch : valid) {
        auto c = static_cast<unsigned char>(ch);
        if (quotes_and_backslashes && (c == '"' || c == '\\')) {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool hex_digits(std::string_view text, size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (hex_digit(text[at + i]) < 0) return false;
    }
    return true;
}

unsigned hex_value(std::string_view text, size_t at, size_t n) {
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i)
        value = value * 16 + static_cast<unsigned>(hex_digit(text[at + i]));
    return value;
}

}  // namespace

namespace {

void write_line(std::string_view line, bool diagnostic) {
    std::string text = "[tinkerholt] ";
    text += line;
    text += '\n';
    {
        std::lock_guard lock(g_sink_mutex);
        if (g_sink) {
            g_sink(text);
            return;
        }
    }
    if (diagnostic && !sys::debug_output()) return;
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void usage_log(std::string_view line) { write_line(line, true); }

void usage_warn(std::string_view line) { write_line(line, false); }

void set_usage_log_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

std::string escape_for_log(std::string_view text) { return escape(text, false); }

std::string quote_for_log(std::string_view text) {
    std::string out = "\"";
    out += escape(text, true);
    out += '"';
    return out;
}

void redact_secret(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    // The text as an echo of the secret may carry it: JSON escapes (\u002d,
    // \/) and percent escapes undone, letters in one case. `from[i]` is where
    // the i-th decoded byte starts in `text`.
    std::string decoded;
    std::vector<size_t> from;
    decoded.reserve(text.size());
    from.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
        const size_t rest = text.size() - i;
        char c = text[i];
        size_t len = 1;
        if (c == '\\' && rest >= 6 && text[i + 1] == 'u' && hex_digits(text, i + 2, 4)) {
            const unsigned code = hex_value(text, i + 2, 4);
            c = code < 0x80 ? static_cast<char>(code) : '\0';  // a secret is ASCII
            len = 6;
        } else if (c == '\\' && rest >= 2 &&
                   (text[i + 1] == '/' || text[i + 1] == '\\' || text[i + 1] == '"')) {
            c = text[i + 1];
            len = 2;
        } else if (c == '%' && rest >= 3 && hex_digits(text, i + 1, 2)) {
            c = static_cast<char>(hex_value(text, i + 1, 2));
            len = 3;
        }
        decoded.push_back(ascii_lower(c));
        from.push_back(i);
        i += len;
    }
    from.push_back(text.size());
    std::string wanted(secret);
    for (char& c : wanted) c = ascii_lower(c);

    // Every match, left to right, then replaced from the end so the earlier
    // positions stay valid.
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t at = decoded.find(wanted); at != std::string::npos;
         at = decoded.find(wanted, at + wanted.size())) {
        spans.emplace_back(from[at], from[at + wanted.size()]);
    }
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        text.replace(it->first, it->second - it->first, "[redacted]");
    }
}

std::string keys_for_log(const nlohmann::json& value) {
    if (!value.is_object()) return "none";
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    std::string out = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += quote_for_log(keys[i]);
    }
    out += "]";
    return out;
}

}  // namespace tinkerholt
