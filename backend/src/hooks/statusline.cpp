/*
 * Turns the JSON that Claude Code hands a status-line command into one line of text and a small
 * shared state file, and later feeds that file's figures back into session snapshots.
 * run_statusline reads the input, parse_status_line_input picks out the fields, and
 * record_status_line merges them into the state file under a lock, skipping writes that would only
 * move times; then the user's wrapped command, or our own line, is printed. StatusLineFeed::apply
 * rereads the file only when its inode, size or modification time changes, and applies the cached
 * figures to non-subagent sessions.
 */
#include "hooks/statusline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "hooks/event.h"
#include "hooks/event_log.h"
#include "hooks/hook_command.h"
#include "sessions/record.h"
#include "sys/clock.h"
#include "sys/fd.h"
#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt::hooks {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr size_t kMaxProjectChars = 40;
// A refresh that changes nothing but the time is written at most this often.
constexpr uint64_t kRewriteMs = 30'000;
// How long a writer waits for another one to finish.
constexpr std::chrono::milliseconds kLockPatience{250};

// A non-negative whole number; a fraction is cut. Nothing for anything else.
std::optional<uint64_t> count_of(const Json& v) {
    // Unsigned is tried first so that a value above INT64_MAX is not read as a negative int64_t.
    // Examples: -3 gives nothing, 2.9 gives 2, NaN gives nothing; the 1.8e19 bound stays below
    // UINT64_MAX (about 1.845e19), so the cast never overflows.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        return n >= 0 ? std::optional<uint64_t>(n) : std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d >= 0 && d < 1.8e19) return static_cast<uint64_t>(d);
    }
    return std::nullopt;
}

// Negative and very large percentages pass; only NaN and infinity are refused, and
// status_line_text clamps the rest when it shows them.
std::optional<double> percent_of(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// Returns null for a non-object, so calls can be chained (member(*member(...))) without checking
// each level's type first.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Seconds since the epoch, as a number or as ISO-8601 text; 0 otherwise.
uint64_t reset_time(const Json* v) {
    // ISO text is read in milliseconds and cut to whole seconds; a time before the epoch,
    // unreadable text or a negative number all become 0, the same as "not given".
    if (!v) return 0;
    if (v->is_string()) {
        auto ms = parse_iso_ms(v->get_ref<const std::string&>());
        return ms && *ms >= 0 ? static_cast<uint64_t>(*ms / 1000) : 0;
    }
    return count_of(*v).value_or(0);
}

// A window without a usable used_percentage is dropped as a whole; a missing or odd resets_at only
// leaves resets_at at 0.
std::optional<RateWindow> rate_window(const Json* v) {
    if (!v || !v->is_object()) return std::nullopt;
    const Json* used = member(*v, "used_percentage");
    auto pct = used ? percent_of(*used) : std::nullopt;
    if (!pct) return std::nullopt;
    return RateWindow{*pct, reset_time(member(*v, "resets_at"))};
}

Json window_json(const RateWindow& w) {
    return Json{{"used_percentage", w.used_percentage}, {"resets_at", w.resets_at}};
}

// Text from outside, fit for one line of a terminal: valid UTF-8, control
// characters as spaces, not too long.
std::string one_line(std::string_view raw, size_t chars) {
    // Making the text valid UTF-8 first lets the byte loop below stay safe: bytes of a multi-byte
    // character are all 0x80 or above, so only real control characters are replaced, and
    // utf8_prefix then cuts on a character boundary.
    std::string text = sys::lossy_utf8(raw);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return std::string(sys::utf8_prefix(text, chars));
}

// Takes the state file's lock, waiting a little for another writer.
sys::UniqueFd lock_state(const fs::path& dir) {
    // The lock is a separate file beside the state file; it is opened without following a link and
    // with owner-only permissions when created.
    const fs::path lock = dir / "statusline.lock";
    sys::UniqueFd fd(
        ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return {};
    // Polls every 5 ms for up to kLockPatience (250 ms); EINTR retries, any other error or running
    // out of time returns an empty fd, and record_status_line then gives up without writing.
    const auto until = std::chrono::steady_clock::now() + kLockPatience;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > until)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd;
}

// Optional figures that are absent are left out of the JSON, which read_status_line_state reads
// back as absent. Invalid UTF-8 is replaced instead of making dump throw.
std::string state_text(const StatusLineState& state) {
    Json sessions = Json::object();
    for (const auto& [id, f] : state.sessions) {
        Json one = {{"at_ms", f.at_ms}};
        if (f.context_tokens) one["context_tokens"] = *f.context_tokens;
        if (f.context_limit) one["context_limit"] = *f.context_limit;
        sessions[id] = std::move(one);
    }
    Json doc = {{"sessions", std::move(sessions)}};
    if (state.rates) {
        Json rates = {{"at_ms", state.rates->at_ms}};
        if (state.rates->five_hour) rates["five_hour"] = window_json(*state.rates->five_hour);
        if (state.rates->seven_day) rates["seven_day"] = window_json(*state.rates->seven_day);
        doc["rate_limits"] = std::move(rates);
    }
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// True when writing `after` over `before` would only move the times, and
// the times written are recent enough.
bool only_time_moved(const StatusLineState& before, const StatusLineState& after,
                     const StatusLineInput& in, uint64_t now) {
    // at <= now keeps the unsigned subtraction from wrapping when the clock went back. Example: a
    // time of 10000 at now 35000 is 25000 ms old, recent; at now 45000 it is 35000 ms old, so the
    // state is written again.
    auto recent = [now](uint64_t at) { return at <= now && now - at < kRewriteMs; };
    // A different count means merge_status_line added or pruned a session, which must be written.
    if (before.sessions.size() != after.sessions.size()) return false;
    if (!in.session_id.empty()) {
        auto was = before.sessions.find(in.session_id);
        if (was == before.sessions.end() || !recent(was->second.at_ms)) return false;
        // merge_status_line stamped the session with now, so the old figures are compared after
        // taking the same time.
        SessionFigures same = was->second;
        same.at_ms = now;
        if (same != after.sessions.at(in.session_id)) return false;
    }
    // Rates are compared only when the input brought some, as only then did merge replace them;
    // after.rates is then always set.
    if (in.five_hour || in.seven_day) {
        if (!before.rates || !recent(before.rates->at_ms)) return false;
        if (before.rates->five_hour != after.rates->five_hour ||
            before.rates->seven_day != after.rates->seven_day)
            return false;
    }
    return true;
}

}  // namespace

// Parsing without exceptions turns invalid JSON into a discarded value. The working folder comes
// from workspace.current_dir, or from cwd when that is not a string; an empty folder leaves the
// project empty.
std::optional<StatusLineInput> parse_status_line_input(std::string_view json) {
    Json doc = Json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    StatusLineInput in;
    if (const Json* id = member(doc, "session_id"); id && id->is_string()) {
        const std::string& text = id->get_ref<const std::string&>();
        if (plausible_id(text)) in.session_id = text;
    }
    const Json* dir = member(doc, "workspace");
    dir = dir ? member(*dir, "current_dir") : nullptr;
    if (!dir || !dir->is_string()) dir = member(doc, "cwd");
    if (dir && dir->is_string() && !dir->get_ref<const std::string&>().empty()) {
        in.project =
            one_line(project_name_of(dir->get_ref<const std::string&>()), kMaxProjectChars);
    }
    if (const Json* ctx = member(doc, "context_window"); ctx && ctx->is_object()) {
        // A window size of 0 is dropped, so every parsed context_limit is positive and
        // status_line_text never divides by zero.
        if (const Json* size = member(*ctx, "context_window_size")) {
            if (auto n = count_of(*size); n && *n > 0) in.context_limit = n;
        }
        if (const Json* pct = member(*ctx, "used_percentage"))
            in.context_percent = percent_of(*pct);
        if (const Json* usage = member(*ctx, "current_usage"); usage && usage->is_object()) {
            // The three token counts are added with saturation: a sum that would pass UINT64_MAX
            // stays at UINT64_MAX, and a missing or odd count adds 0.
            uint64_t tokens = 0;
            for (const char* key :
                 {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
                const Json* v = member(*usage, key);
                const uint64_t n = v ? count_of(*v).value_or(0) : 0;
                tokens = n > UINT64_MAX - tokens ? UINT64_MAX : tokens + n;
            }
            in.context_tokens = tokens;
        } else if (in.context_percent && in.context_limit && *in.context_percent >= 0) {
            in.context_tokens =
                static_cast<uint64_t>(std::llround(std::min(*in.context_percent, 1000.0) / 100.0 *
                                                   static_cast<double>(*in.context_limit)));
        }
    }
    if (const Json* rates = member(doc, "rate_limits"); rates && rates->is_object()) {
        in.five_hour = rate_window(member(*rates, "five_hour"));
        in.seven_day = rate_window(member(*rates, "seven_day"));
    }
    return in;
}

// Claude Code's own percentage wins; otherwise it is tokens over window, e.g. 84000 of 200000
// gives 42. Shares are rounded and clamped to 0–999, the seven-day window is never shown, and
// parts are joined with " · ".
std::string status_line_text(const StatusLineInput& in) {
    std::vector<std::string> parts;
    if (!in.project.empty()) parts.push_back(in.project);
    std::optional<double> ctx = in.context_percent;
    if (!ctx && in.context_tokens && in.context_limit) {
        ctx = 100.0 * static_cast<double>(*in.context_tokens) /
              static_cast<double>(*in.context_limit);
    }
    auto pct = [](double p) { return std::to_string(std::llround(std::clamp(p, 0.0, 999.0))); };
    // "used", as the usage bar says "left": the two must not be taken for each other.
    if (ctx) parts.push_back("ctx " + pct(*ctx) + "% used");
    if (in.five_hour) parts.push_back("5h " + pct(in.five_hour->used_percentage) + "% used");
    std::string line;
    for (const std::string& p : parts) {
        if (!line.empty()) line += " · ";
        line += p;
    }
    return line;
}

fs::path status_line_path(const fs::path& dir) { return dir / "statusline.json"; }

std::optional<StatusLineState> read_status_line_state(const fs::path& dir) {
    const fs::path path = status_line_path(dir);
    // O_NONBLOCK keeps open from hanging on a FIFO put in the file's place; the checks use fstat
    // on the opened descriptor, so they hold for the file that is actually read.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0 || static_cast<uint64_t>(st.st_size) > kMaxStatusLineFileBytes)
        return std::nullopt;
    const std::string text = sys::read_from_start(fd.get(), static_cast<size_t>(st.st_size));
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    StatusLineState state;
    if (const Json* sessions = member(doc, "sessions"); sessions && sessions->is_object()) {
        // Entries with an implausible id or without a whole-number at_ms are skipped, and loading
        // stops once kMaxStatusLineSessions entries are kept.
        for (const auto& [id, one] : sessions->items()) {
            const Json* at = member(one, "at_ms");
            if (!plausible_id(id) || !at || !count_of(*at)) continue;
            SessionFigures f{*count_of(*at), std::nullopt, std::nullopt};
            if (const Json* v = member(one, "context_tokens")) f.context_tokens = count_of(*v);
            if (const Json* v = member(one, "context_limit")) f.context_limit = count_of(*v);
            state.sessions.emplace(id, f);
            if (state.sessions.size() >= kMaxStatusLineSessions) break;
        }
    }
    if (const Json* rates = member(doc, "rate_limits"); rates && rates->is_object()) {
        const Json* at = member(*rates, "at_ms");
        // Rate limits without a usable at_ms are dropped entirely.
        if (at && count_of(*at)) {
            state.rates = RateFigures{*count_of(*at), rate_window(member(*rates, "five_hour")),
                                      rate_window(member(*rates, "seven_day"))};
        }
    }
    return state;
}

StatusLineState merge_status_line(StatusLineState state, const StatusLineInput& in,
                                  uint64_t now_ms) {
    if (!in.session_id.empty()) {
        // The session's figures are replaced whole, so a figure missing from this input clears the
        // one stored before.
        state.sessions[in.session_id] = SessionFigures{now_ms, in.context_tokens, in.context_limit};
    }
    if (in.five_hour || in.seven_day) state.rates = RateFigures{now_ms, in.five_hour, in.seven_day};
    // Only entries more than kStatusLineKeepMs older than now are erased; an entry stamped in the
    // future is kept.
    std::erase_if(state.sessions, [&](const auto& e) {
        return e.second.at_ms < now_ms && now_ms - e.second.at_ms > kStatusLineKeepMs;
    });
    // Sorting by (time, id) in descending order keeps the newest 64; among equal times the larger
    // id wins.
    if (state.sessions.size() > kMaxStatusLineSessions) {
        std::vector<std::pair<uint64_t, std::string>> by_age;
        for (const auto& [id, f] : state.sessions) by_age.emplace_back(f.at_ms, id);
        std::sort(by_age.begin(), by_age.end(), std::greater<>());
        for (size_t i = kMaxStatusLineSessions; i < by_age.size(); ++i) {
            state.sessions.erase(by_age[i].second);
        }
    }
    return state;
}

bool record_status_line(const fs::path& dir, const StatusLineInput& in, uint64_t now_ms) {
    // An input with neither session nor rate limits has nothing to keep, and counts as success
    // without touching the folder.
    if (in.session_id.empty() && !in.five_hour && !in.seven_day) return true;
    if (!ensure_state_dir(dir)) return false;
    // The lock is held across read, merge and write, so two refreshes at once cannot each drop the
    // other's session; it is released when the fd closes on return.
    sys::UniqueFd lock = lock_state(dir);
    if (!lock) return false;
    // A missing or rejected state file starts from an empty state, and is then replaced by what
    // this input brings.
    const StatusLineState before = read_status_line_state(dir).value_or(StatusLineState{});
    const StatusLineState after = merge_status_line(before, in, now_ms);
    if (only_time_moved(before, after, in, now_ms)) return true;
    return static_cast<bool>(sys::replace_file(status_line_path(dir), state_text(after), 0600));
}

int run_statusline(int in_fd, int out_fd, const std::vector<std::string>& wrapped,
                   const std::optional<fs::path>& dir, std::chrono::milliseconds patience,
                   std::chrono::milliseconds time_limit) {
    std::string input;
    // Input that did not arrive whole within `patience` is neither parsed nor handed to the
    // wrapped command, which then gets empty input.
    const bool complete = read_input(in_fd, input, patience);
    std::optional<StatusLineInput> in;
    if (complete) in = parse_status_line_input(input);
    // A failure to record is ignored: the status line is printed either way.
    if (in && dir) record_status_line(*dir, *in, sys::now_ms());

    std::string line;
    if (!wrapped.empty()) {
        // The user's own status line, given what Claude Code gave us. One
        // that fails, hangs or says nothing leaves ours in its place.
        sys::RunSpec spec;
        spec.program = wrapped.front();
        spec.args.assign(wrapped.begin() + 1, wrapped.end());
        spec.stdin_data = complete ? input : std::string();
        spec.time_limit = time_limit;
        spec.output_limit = kWrappedOutputLimit;
        // What it left running in the background is not to outlive it:
        // Claude Code runs this on every refresh.
        spec.leftovers = sys::Leftovers::End;
        sys::RunResult run = sys::run_process(spec);
        // The wrapped command's output is used as it is, with no newline added; only output that
        // is not blank replaces ours.
        if (run.success() && !sys::trim(run.out).empty()) line = std::move(run.out);
    }
    if (line.empty()) {
        // Input we cannot read still gets a line that says whose it is,
        // rather than an empty status line.
        if (in) line = status_line_text(*in);
        if (line.empty()) line = kNothingKnownLine;
        line += '\n';
    }
    sys::write_all(out_fd, line);
    return 0;
}

StatusLineFeed::StatusLineFeed(std::optional<fs::path> dir) : m_dir(std::move(dir)) {}

void apply_status_line_figures(Session& s, const SessionFigures& f) {
    // A larger window stays known; the figures themselves count only while
    // they are newer than what the transcript says.
    if (f.context_limit && *f.context_limit > s.context_limit) s.context_limit = *f.context_limit;
    // Example: the transcript shows a 200000 window and older figures say 1000000; the window
    // becomes 1000000 but the tokens stay. Newer figures set both, even a window smaller than the
    // one the first line kept.
    if (f.at_ms < s.last_ms) return;
    if (f.context_tokens) s.context_tokens = *f.context_tokens;
    if (f.context_limit && *f.context_limit > 0) s.context_limit = *f.context_limit;
}

void StatusLineFeed::apply(std::vector<Session>& sessions) {
    if (!m_dir) return;
    // The mutex guards the stamp and the cached sessions, which calls from several threads share.
    std::lock_guard lock(m_mutex);
    struct stat st {};
    Stamp now;
    // When the file is missing, the stamp stays at its default (size -1), which equals the initial
    // one: nothing is read at first, and a file that disappears clears the cache once.
    if (::lstat(status_line_path(*m_dir).c_str(), &st) == 0) {
        now = Stamp{st.st_ino, st.st_size,
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    if (now != m_stamp) {
        m_stamp = now;
        auto state = now.size < 0 ? std::nullopt : read_status_line_state(*m_dir);
        m_sessions = state ? std::move(state->sessions) : decltype(m_sessions){};
    }
    if (m_sessions.empty()) return;
    for (Session& s : sessions) {
        if (s.is_subagent) continue;
        auto it = m_sessions.find(s.session_id);
        if (it != m_sessions.end()) apply_status_line_figures(s, it->second);
    }
}

}  // namespace tinkerholt::hooks
