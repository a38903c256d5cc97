#pragma once

#include <glib.h>

#include <functional>
#include <string>

namespace tinkerholt::gtk {

// The test control channel: when the tests ask for it, lines on standard
// input drive the app and "control: ..." lines on standard output report to
// the test. Also the one place that says what went wrong, once. UI thread.
class TestControl {
public:
    explicit TestControl(bool on) : m_on(on) {}
    ~TestControl();
    TestControl(const TestControl&) = delete;
    TestControl& operator=(const TestControl&) = delete;

    bool on() const { return m_on; }

    // Hands each line that comes on standard input to `line`, when on.
    void listen(std::function<void(const std::string&)> line);

    // A "control: ..." line, when on.
    void report(const std::string& line) const;

    // One line on standard error the first time only; `said` remembers it.
    void warn_once(bool& said, const std::string& text) const;

private:
    static gboolean input_ready(GIOChannel* channel, GIOCondition condition, gpointer self);

    bool m_on;
    unsigned m_watch = 0;
    std::function<void(const std::string&)> m_line;
};

}  // namespace tinkerholt::gtk
