#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "usage/diag.h"

namespace tinkerholt::test {

// Collects the usage meter's diagnostic lines (without their line feed)
// instead of writing them to standard error, for the life of the object.
class UsageLogCapture {
public:
    UsageLogCapture() {
        set_usage_log_sink([this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(text.substr(0, text.size() - 1));
        });
    }
    ~UsageLogCapture() { set_usage_log_sink({}); }
    UsageLogCapture(const UsageLogCapture&) = delete;
    UsageLogCapture& operator=(const UsageLogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::string joined() const {
        std::string all;
        for (const auto& line : lines()) all += line + "\n";
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace tinkerholt::test
