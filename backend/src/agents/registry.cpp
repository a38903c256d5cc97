/*
 * Reads Claude Code's per-process session files and keeps those that describe a running process.
 * live() lists the folder, turns each "<pid>.json" name into a pid and reads the file under a size
 * bound. parse_registry_entry then checks every field it uses, and the recorded start time must
 * equal what start_of reports for that pid. The small helpers check ids, digit strings,
 * user-visible text and tmux places. Any check that fails drops the whole file.
 */
#include "agents/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "sys/fd.h"
#include "sys/proc_start.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

// The longest texts kept; a longer one makes the file implausible, except
// the cosmetic ones (the name, the reason), which are cut.
constexpr size_t kMaxIdBytes = 128;
// The longest cwd accepted, in bytes.
constexpr size_t kMaxPathBytes = 4096;
// The cut applied to the user-visible texts, also used as the longest tmux session name.
constexpr size_t kMaxWordsChars = 200;

simdjson::dom::parser& parser() {
    // There is one parser per thread, reused across calls. Strings read from it point into its
    // buffer until the next parse, so parse_registry_entry copies them into the entry before
    // returning.
    thread_local simdjson::dom::parser p;
    return p;
}

// A field: absent, or of the expected type. `bad` turns true for one of
// another type.
std::optional<std::string_view> text_at(simdjson::dom::object obj, std::string_view key,
                                        bool& bad) {
    simdjson::dom::element e;
    // A missing key and a JSON null both count as absent, without setting `bad`.
    if (obj[key].get(e) != simdjson::SUCCESS || e.is_null()) return std::nullopt;
    std::string_view v;
    if (e.get_string().get(v) != simdjson::SUCCESS) {
        bad = true;
        return std::nullopt;
    }
    return v;
}

bool is_id(std::string_view id) {
    // Accepts 1 to 128 bytes of ASCII letters, digits, '-' and '_'.
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_digits(std::string_view text, size_t max) {
    // Accepts 1 to `max` ASCII digits, with no sign or space.
    return !text.empty() && text.size() <= max &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Words shown to the user: valid UTF-8, no control characters, cut short.
std::optional<std::string> words(std::string_view text) {
    // Invalid UTF-8 gives nothing, and the caller then rejects the whole entry.
    if (!sys::is_valid_utf8(text)) return std::nullopt;
    std::string out(sys::utf8_prefix(sys::trim(text), kMaxWordsChars));
    for (char& c : out) {
        // Control bytes and DEL, newlines and tabs included, become spaces; bytes of 0x80 and
        // above are left as they are.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

// "session:@window.%pane", the session name free of control characters.
bool is_tmux_place(std::string_view tmux) {
    // The last ":@" is used, so "a:@b:@1.%3" has the session name "a:@b". With "main:@1.%3", rest
    // is "1.%3", and "1" and "3" are both digit strings.
    const size_t colon = tmux.rfind(":@");
    if (colon == std::string_view::npos || colon > kMaxWordsChars) return false;
    for (char c : tmux.substr(0, colon)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    const std::string_view rest = tmux.substr(colon + 2);
    const size_t dot = rest.find(".%");
    return dot != std::string_view::npos && is_digits(rest.substr(0, dot), 10) &&
           is_digits(rest.substr(dot + 2), 10);
}

std::optional<uint32_t> pid_of_name(std::string_view name) {
    // "1234.json" gives 1234. "0.json", "12a.json", "+1.json" and a number too large for uint32
    // give nothing.
    if (!name.ends_with(".json")) return std::nullopt;
    name.remove_suffix(5);
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<RegistryEntry> parse_registry_entry(std::string_view text, uint32_t pid) {
    // The size is checked before any parsing.
    if (text.size() > kMaxRegistryBytes) return std::nullopt;
    simdjson::dom::object obj;
    // Fails on malformed JSON and on a root that is not an object.
    if (parser().parse(text.data(), text.size()).get(obj) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    uint64_t named_pid = 0;
    // A file whose pid field differs from its file name is not used.
    if (obj["pid"].get_uint64().get(named_pid) != simdjson::SUCCESS || named_pid != pid) {
        return std::nullopt;
    }
    bool spare = false;
    // Only a true boolean marks a spare process; an absent or non-boolean field is ignored.
    if (obj["spare"].get_bool().get(spare) == simdjson::SUCCESS && spare) return std::nullopt;

    // One flag covers all eight fields, so any field of the wrong type rejects the file.
    bool bad = false;
    RegistryEntry e;
    e.pid = pid;
    const auto id = text_at(obj, "sessionId", bad);
    const auto status = text_at(obj, "status", bad);
    const auto start = text_at(obj, "procStart", bad);
    const auto cwd = text_at(obj, "cwd", bad);
    const auto waiting = text_at(obj, "waitingFor", bad);
    const auto name = text_at(obj, "name", bad);
    const auto source = text_at(obj, "nameSource", bad);
    const auto tmux = text_at(obj, "tmux", bad);
    if (bad || !id || !is_id(*id) || !start || !is_digits(*start, 20)) return std::nullopt;
    // An absent status is unequal to all three values, so it is rejected too.
    if (status != "busy" && status != "idle" && status != "waiting") return std::nullopt;
    e.session_id = std::string(*id);
    e.status = std::string(*status);
    e.proc_start = std::string(*start);
    if (cwd) {
        // A given cwd must be absolute, non-empty, at most 4096 bytes and valid UTF-8; an absent
        // one leaves "".
        if (cwd->empty() || cwd->front() != '/' || cwd->size() > kMaxPathBytes ||
            !sys::is_valid_utf8(*cwd)) {
            return std::nullopt;
        }
        e.cwd = std::string(*cwd);
    }
    // waitingFor is type-checked above, but it is kept only with the "waiting" status.
    if (waiting && e.status == "waiting") {
        auto w = words(*waiting);
        if (!w) return std::nullopt;
        e.waiting_for = std::move(*w);
    }
    // Only a name the user chose is a title; Claude Code makes up the others.
    if (name && source == "user") {
        // The name is cosmetic, yet invalid UTF-8 in it still rejects the whole entry.
        auto n = words(*name);
        if (!n) return std::nullopt;
        e.name = std::move(*n);
    }
    if (tmux) {
        if (!is_tmux_place(*tmux)) return std::nullopt;
        e.tmux = std::string(*tmux);
    }
    uint64_t ms = 0;
    // statusUpdatedAt is optional: a missing or non-integer value leaves 0 instead of rejecting.
    if (obj["statusUpdatedAt"].get_uint64().get(ms) == simdjson::SUCCESS) e.status_ms = ms;
    return e;
}

std::string_view registry_pane(std::string_view tmux) {
    // "main:@1.%3" gives "%3"; the text is not checked here.
    const size_t at = tmux.rfind(".%");
    return at == std::string_view::npos ? std::string_view{} : tmux.substr(at + 1);
}

std::filesystem::path registry_dir(const std::filesystem::path& home) {
    return home / ".claude" / "sessions";
}

SessionRegistry::SessionRegistry(std::filesystem::path dir, StartOf start_of)
    : m_dir(std::move(dir)), m_start_of(std::move(start_of)) {
    // With no function given, the real start time of the process is asked for.
    if (!m_start_of) m_start_of = [](uint32_t pid) { return sys::process_start(pid); };
}

std::vector<RegistryEntry> SessionRegistry::live() const {
    std::vector<RegistryEntry> out;
    // A missing folder or a path that is not a folder gives an empty list.
    sys::UniqueFd dir_fd(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return out;
    // The listing owns a copy of the descriptor; files are opened by name
    // below the original one.
    const int listed = ::dup(dir_fd.get());
    if (listed < 0) return out;
    // closedir closes the copy; dir_fd keeps the original for the reads by name below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
    // If fdopendir fails, the copy is still open and is closed by hand.
    if (!dir) {
        ::close(listed);
        return out;
    }
    // One buffer is reused for every file read.
    std::string text;
    size_t read = 0;
    while (const dirent* d = ::readdir(dir.get())) {
        const auto pid = pid_of_name(d->d_name);
        if (!pid) continue;
        // A folder full of files is not Claude Code's doing: a bounded look.
        if (++read > kMaxRegistryFiles) break;
        sys::SmallFileRead how;
        how.limit = kMaxRegistryBytes;
        // Files that cannot be read, or that exceed the limit, are skipped.
        if (!sys::read_small_file(dir_fd.get(), d->d_name, text, how)) continue;
        auto entry = parse_registry_entry(text, *pid);
        if (!entry) continue;
        // The process runs, and it is the one that wrote the file.
        if (m_start_of(*pid) != entry->proc_start) continue;
        out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace tinkerholt
