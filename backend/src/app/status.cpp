#include "app/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "app/app.h"
#include "fleet/publish.h"
#include "sys/clock.h"
#include "sys/setting.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

// Columns never cut below these when the line is too long for the terminal.
constexpr size_t kMinTitleCols = 10;
constexpr size_t kMinCols = 8;
constexpr size_t kGap = 2;
// Without a width (a pipe) the title column is at most this wide: a longer
// title is printed whole and moves the rest of its own line only, rather
// than every line being padded to the longest title.
constexpr size_t kPipedTitleCols = 60;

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

// A text as it goes on one line: control characters (which could move the
// cursor or restyle the terminal) as spaces, with each character's columns
// and the byte where it ends.
struct LineText {
    std::string clean;
    std::vector<size_t> widths;
    std::vector<size_t> ends;
    size_t total = 0;
};

LineText line_text(std::string_view raw) {
    const std::string text = sys::lossy_utf8(raw);
    LineText out;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        size_t len = 0;
        const uint32_t c = sys::decode_utf8(text, i, len);
        i += len;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out.clean.push_back(' ');
            out.widths.push_back(1);
        } else {
            out.clean.append(text, start, i - start);
            out.widths.push_back(columns_of(c));
        }
        out.ends.push_back(out.clean.size());
        out.total += out.widths.back();
    }
    return out;
}

size_t width_of(std::string_view raw) { return line_text(raw).total; }

// The text on one line, cut to `cols` columns with "…" and padded with
// spaces to exactly `cols`.
std::string fit(std::string_view raw, size_t cols) {
    const LineText t = line_text(raw);
    if (t.total <= cols) return t.clean + std::string(cols - t.total, ' ');
    if (cols == 0) return {};
    size_t used = 0, bytes = 0;
    for (size_t k = 0; k < t.widths.size() && used + t.widths[k] <= cols - 1; ++k) {
        used += t.widths[k];
        bytes = t.ends[k];
    }
    return t.clean.substr(0, bytes) + "…" + std::string(cols - 1 - used, ' ');
}

// The terminal's width; without a terminal, $COLUMNS when it is a number,
// else no limit (a pipe or a file gets every line whole).
size_t terminal_width() {
    winsize ws{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    const std::string columns = sys::setting("COLUMNS", "");
    if (!columns.empty() && columns.find_first_not_of("0123456789") == std::string::npos &&
        columns.size() < 6 && std::stoul(columns) > 0) {
        return static_cast<size_t>(std::stoul(columns));
    }
    return kNoLimit;
}

enum Column { kState, kProject, kTitle, kTool, kWaits, kAge, kColumns };

const char* const kHeaders[kColumns] = {"STATE", "PROJECT", "TITLE", "TOOL", "WAITS FOR", "AGE"};

}  // namespace

std::string tool_label(std::string_view tool) {
    constexpr std::string_view kMcp = "mcp__";
    if (tool.substr(0, kMcp.size()) != kMcp) return std::string(tool);
    const std::string_view rest = tool.substr(kMcp.size());
    const size_t split = rest.find("__");
    if (split == 0 || split == std::string_view::npos || split + 2 == rest.size())
        return std::string(tool);
    return std::string(rest.substr(0, split)) + " · " + std::string(rest.substr(split + 2));
}

std::string relative_age(uint64_t last_ms, uint64_t now_ms) {
    if (last_ms == 0) return "-";
    const uint64_t s = last_ms > now_ms ? 0 : (now_ms - last_ms) / 1000;
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h";
    return std::to_string(s / 86400) + "d";
}

std::vector<std::string> status_lines(const std::vector<Session>& fleet, uint64_t now_ms,
                                      size_t width) {
    using Row = std::array<std::string, kColumns>;
    std::vector<Row> rows;
    rows.push_back({});
    for (size_t c = 0; c < kColumns; ++c) rows[0][c] = kHeaders[c];
    bool any_reason = false;
    for (const Session& s : fleet) {
        const std::string reason = s.state == State::Waiting ? s.waiting_for : "";
        any_reason = any_reason || !reason.empty();
        rows.push_back({std::string(state_name(s.state)), s.project, s.title, tool_label(s.tool),
                        reason, relative_age(s.last_ms, now_ms)});
    }

    // Each column as wide as its widest cell; the reasons only when a
    // session has one.
    std::array<size_t, kColumns> cols{};
    for (const Row& row : rows) {
        for (size_t c = 0; c < kColumns; ++c) cols[c] = std::max(cols[c], width_of(row[c]));
    }
    if (!any_reason) cols[kWaits] = 0;
    const bool piped = width == kNoLimit;
    if (piped) cols[kTitle] = std::min(cols[kTitle], kPipedTitleCols);
    const size_t shown = any_reason ? kColumns : kColumns - 1;
    // Too wide for the terminal: the title gives way first, then the tool,
    // the project and the reason, each down to a few columns.
    size_t total = (shown - 1) * kGap;
    for (size_t c : cols) total += c;
    for (auto [c, least] : {std::pair{kTitle, kMinTitleCols},
                            {kTool, kMinCols},
                            {kProject, kMinCols},
                            {kWaits, kMinCols}}) {
        if (total <= width) break;
        if (cols[c] <= least) continue;
        const size_t cut = std::min(cols[c] - least, total - width);
        cols[c] -= cut;
        total -= cut;
    }

    std::vector<std::string> lines;
    const std::string gap(kGap, ' ');
    for (const Row& row : rows) {
        std::string line;
        for (size_t c = 0; c < kColumns; ++c) {
            if (c == kWaits && !any_reason) continue;
            if (!line.empty()) line += gap;
            if (c == kAge) {
                line += std::string(cols[c] - std::min(cols[c], width_of(row[c])), ' ') + row[c];
            } else if (piped) {
                line += fit(row[c], std::max(cols[c], width_of(row[c])));
            } else {
                line += fit(row[c], cols[c]);
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

int print_status(StatusFormat format, std::ostream& out) {
    return print_status(format, out, terminal_width());
}

int print_status(StatusFormat format, std::ostream& out, size_t width) {
    // One look, as the app takes at start-up.
    const FleetInputs inputs = machine_fleet_inputs();
    say_cleared_refusal(inputs);
    FleetPipeline pipeline(std::make_shared<Store>(), inputs);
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
    for (const std::string& line : status_lines(fleet, sys::now_ms(), width)) out << line << "\n";
    return 0;
}

}  // namespace tinkerholt
