#include "app/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "fleet/publish.h"
#include "sys/clock.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr size_t kDefaultWidth = 100;
constexpr size_t kStateCols = 8;
constexpr size_t kProjectCols = 16;
constexpr size_t kToolCols = 12;
constexpr size_t kAgeCols = 4;
constexpr size_t kMinTitleCols = 10;
constexpr size_t kGap = 2;

// Terminal columns of one character: wide East Asian forms and emoji take
// two, combining marks none.
size_t columns_of(uint32_t c) {
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F)) return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
        (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD)) {
        return 2;
    }
    return 1;
}

// The text on one line, control characters (which could move the cursor or
// restyle the terminal) shown as spaces, cut to `cols` columns with "…"
// and padded with spaces to exactly `cols`.
std::string fit(std::string_view raw, size_t cols) {
    const std::string text = sys::lossy_utf8(raw);
    std::string clean;
    std::vector<size_t> widths;  // per character of `clean`, with its byte end
    std::vector<size_t> ends;
    size_t total = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        size_t len = 0;
        const uint32_t c = sys::decode_utf8(text, i, len);
        i += len;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            clean.push_back(' ');
            widths.push_back(1);
        } else {
            clean.append(text, start, i - start);
            widths.push_back(columns_of(c));
        }
        ends.push_back(clean.size());
        total += widths.back();
    }
    if (total <= cols) return clean + std::string(cols - total, ' ');
    if (cols == 0) return {};
    size_t used = 0, bytes = 0;
    for (size_t k = 0; k < widths.size() && used + widths[k] <= cols - 1; ++k) {
        used += widths[k];
        bytes = ends[k];
    }
    return clean.substr(0, bytes) + "…" + std::string(cols - 1 - used, ' ');
}

size_t terminal_width() {
    winsize ws{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return kDefaultWidth;
}

}  // namespace

std::string relative_age(uint64_t last_ms, uint64_t now_ms) {
    if (last_ms == 0) return "-";
    const uint64_t s = last_ms > now_ms ? 0 : (now_ms - last_ms) / 1000;
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h";
    return std::to_string(s / 86400) + "d";
}

std::string status_line(const Session& s, uint64_t now_ms, size_t width) {
    const size_t fixed = kStateCols + kProjectCols + kToolCols + kAgeCols + 4 * kGap;
    const size_t title_cols = width > fixed + kMinTitleCols ? width - fixed : kMinTitleCols;
    const std::string gap(kGap, ' ');
    std::string age = relative_age(s.last_ms, now_ms);
    if (age.size() < kAgeCols) age.insert(0, kAgeCols - age.size(), ' ');
    std::string line = fit(state_name(s.state), kStateCols) + gap + fit(s.project, kProjectCols) +
                       gap + fit(s.title, title_cols) + gap + fit(s.tool, kToolCols) + gap + age;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

int print_status(StatusFormat format, std::ostream& out) {
    return print_status(format, out, terminal_width());
}

int print_status(StatusFormat format, std::ostream& out, size_t width) {
    // One look, as the app takes at start-up.
    FleetPipeline pipeline(std::make_shared<Store>(), machine_fleet_inputs());
    pipeline.seed();
    const std::vector<Session> fleet = pipeline.compute();

    if (format == StatusFormat::Json) {
        out << sessions_json(fleet) << "\n";
        return 0;
    }
    if (fleet.empty()) {
        out << "No Claude Code sessions found.\n";
        return 0;
    }
    const uint64_t now = sys::now_ms();
    for (const Session& s : fleet) out << status_line(s, now, width) << "\n";
    return 0;
}

}  // namespace tinkerholt
