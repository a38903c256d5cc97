#include "usage/diag.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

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

}  // namespace

void usage_log(std::string_view line) {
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
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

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
    constexpr std::string_view kMark = "[redacted]";
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMark.size())) {
        text.replace(at, secret.size(), kMark);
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
