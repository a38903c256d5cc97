/*
 * Reads, checks and edits the hosts file. Text is split into lines, each line is cut at "#", and
 * its words give a destination and an optional program, both checked character by character.
 * `parse_hosts` turns the text into HostEntry values in file order, keeping the first line of each
 * destination; `read_hosts` adds a read of at most 1 MiB in which a missing file counts as empty.
 * `hosts_add` and `hosts_remove` go through `rewrite`, which rebuilds the text line by line and
 * lets a callback replace or drop the lines of one destination, then `write_text` replaces the
 * file whole. `hosts_list` prints the entries with states given by the caller.
 */
#include "remote/hosts_file.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>

#include "sys/fd.h"
#include "sys/setting.h"

namespace tinkerholt::remote {

namespace fs = std::filesystem;

namespace {

// These two limits are also written out in the error messages below, so a change must touch both.
constexpr size_t kMaxDestination = 255;
constexpr size_t kMaxProgram = 1024;
constexpr size_t kMaxHostsFile = 1 << 20;

// ASCII only, so the result does not depend on the locale as `std::isalnum` would.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The character as the message quotes it: printable ASCII as it is, the rest
// by its byte value.
std::string shown(char c) {
    const auto b = static_cast<unsigned char>(c);
    // Only 0x21 to 0x7e are quoted as they are: a tab gives "byte 0x09" and 0xE9 gives "byte
    // 0xE9".
    if (b > 0x20 && b < 0x7f) return std::string("'") + c + "'";
    constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// '\n' is left out: lines are split before words are.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of spaces separate words, and no empty word is made: "  a\tb " gives "a" and "b".
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A line without its comment.
std::string_view content_of(std::string_view line) {
    // Everything from the first "#" on goes, even inside a word: "host#x" is read as "host".
    size_t hash = line.find('#');
    return hash == std::string_view::npos ? line : line.substr(0, hash);
}

// The first word of a line: its destination, "" for a blank or comment line.
std::string_view dest_of(std::string_view line) {
    auto w = words(content_of(line));
    return w.empty() ? std::string_view() : w[0];
}

// A last line without '\n' still counts, and a final '\n' adds no empty line: "a\n\nb" gives "a",
// "", "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string line_for(const std::string& dest, const std::string& program) {
    // The default program is left out, so such a line holds only its destination.
    return program == kDefaultProgram ? dest : dest + " " + program;
}

Result<std::string> read_text(const fs::path& file) {
    std::string text;
    sys::SmallFileRead how;
    how.limit = kMaxHostsFile;
    if (sys::read_small_file(AT_FDCWD, file.c_str(), text, how)) return text;
    // A missing file reads as empty, so `hosts add` can create it and `read_hosts` returns no
    // entries.
    if (how.error == ENOENT) return std::string();
    return fail("cannot read " + file.string() + ": " + std::strerror(how.error));
}

Result<void> write_text(const fs::path& file, const std::string& text) {
    std::error_code ec;
    // The folder is made first, so a first `hosts add` works without a config folder.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail("cannot make " + file.parent_path().string() + ": " + ec.message());
    auto written = sys::replace_file(file, text, 0644);
    if (!written) return fail("cannot write " + file.string() + ": " + written.error());
    return {};
}

// The file again, line by line: the `nth` line (from 0) whose destination is
// `dest` becomes what `swap` makes of it (nothing: the line goes), the others
// stay as they are.
struct Rewrite {
    std::string text;
    int matched = 0;
};
Result<Rewrite> rewrite(
    const fs::path& file, std::string_view dest,
    const std::function<std::optional<std::string>(std::string_view, int)>& swap) {
    auto text = read_text(file);
    if (!text) return Error{text.error()};
    Rewrite out;
    for (std::string_view line : lines_of(*text)) {
        std::optional<std::string> kept(line);
        // `matched` counts the lines of `dest` before this one, which gives `swap` its `nth` from
        // 0.
        if (dest_of(line) == dest) kept = swap(line, out.matched++);
        // Each kept line gets "\n", so a file without a final newline gains one when rewritten.
        if (kept) out.text += *kept + "\n";
    }
    return out;
}

// Returns 1 so that callers can return its result as the exit status.
int complain(std::ostream& err, const std::string& error) {
    err << "tinkerholt: " << error << "\n";
    return 1;
}

}  // namespace

std::optional<fs::path> hosts_file_path() {
    auto base = sys::xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / "tinkerholt" / "hosts";
}

Result<void> check_destination(std::string_view dest) {
    // The order of the tests picks the message: an empty value, a leading '-', the length, spaces,
    // then any other character, so "a;b" gives "';' cannot be part of a destination".
    if (dest.empty()) return fail("the destination is empty");
    if (dest[0] == '-') return fail("a destination cannot start with '-'");
    if (dest.size() > kMaxDestination) return fail("a destination is at most 255 characters long");
    for (char c : dest) {
        if (is_space(c)) return fail("a destination cannot contain spaces");
    }
    for (char c : dest) {
        if (is_alnum(c) || std::strchr("._-@:/[]", c)) continue;
        return fail(shown(c) + " cannot be part of a destination");
    }
    return {};
}

Result<void> check_program(std::string_view program) {
    if (program.empty()) return fail("the program path is empty");
    if (program[0] == '-') return fail("a program path cannot start with '-'");
    if (program.size() > kMaxProgram) return fail("a program path is at most 1024 characters long");
    for (size_t i = 0; i < program.size(); ++i) {
        const char c = program[i];
        // "~" passes only as the first character: "~/bin/tinkerholt" is accepted, "a~b" is
        // refused.
        if (is_alnum(c) || std::strchr("._-/+,:@%", c) || (c == '~' && i == 0)) continue;
        return fail(shown(c) +
                    " cannot be part of a program path (the remote shell would read it); use "
                    "letters, digits and . _ - / + , : @ %, and ~ at the start");
    }
    return {};
}

std::vector<HostEntry> parse_hosts(std::string_view text) {
    std::vector<HostEntry> out;
    std::unordered_set<std::string> seen;
    for (std::string_view line : lines_of(text)) {
        auto w = words(content_of(line));
        if (w.empty()) continue;
        HostEntry entry;
        entry.dest = std::string(w[0]);
        // One word leaves the default program.
        if (w.size() >= 2) entry.program = std::string(w[1]);
        // Only the first problem is kept; too many words count only when the destination and the
        // program pass.
        if (auto ok = check_destination(entry.dest); !ok) {
            entry.problem = ok.error();
        } else if (auto good = check_program(entry.program); !good) {
            entry.problem = good.error();
        } else if (w.size() > 2) {
            entry.problem = "a line holds a destination and at most a program path";
        }
        // The duplicate test comes after the checks, so a problem line still claims its
        // destination, and a later good line for it is dropped.
        if (!seen.insert(entry.dest).second) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::vector<HostEntry>> read_hosts(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return Error{text.error()};
    return parse_hosts(*text);
}

int hosts_add(const fs::path& file, const std::string& dest, const std::string& program,
              std::ostream& out, std::ostream& err) {
    // The destination is checked first, and only the first failure is reported.
    for (const auto& check : {check_destination(dest), check_program(program)}) {
        if (!check) return complain(err, check.error());
    }
    bool unchanged = false;
    auto next = rewrite(file, dest, [&](std::string_view line, int nth) {
        // Later lines of the same destination are written back as they are; `parse_hosts` skips
        // them anyway.
        if (nth > 0) return std::optional<std::string>(line);  // only the first one counts
        auto w = words(content_of(line));
        // For example, with the default program, "h" and "h tinkerholt" both count as unchanged,
        // so neither is rewritten; a line of three words never does.
        unchanged = w.size() == 1 ? program == kDefaultProgram : w.size() == 2 && w[1] == program;
        return std::optional<std::string>(line_for(dest, program));
    });
    if (!next) return complain(err, next.error());
    // Returns before writing, so an unchanged file is left byte for byte.
    if (unchanged) {
        out << dest << " is in the hosts file already.\n";
        return 0;
    }
    const bool found = next->matched > 0;
    // A new destination goes at the end of the file.
    if (!found) next->text += line_for(dest, program) + "\n";
    if (auto written = write_text(file, next->text); !written)
        return complain(err, written.error());
    out << (found ? "Updated " : "Added ") << dest << " (runs " << program << " there).\n";
    return 0;
}

int hosts_remove(const fs::path& file, const std::string& dest, std::ostream& out,
                 std::ostream& err) {
    auto next =
        rewrite(file, dest, [](std::string_view, int) { return std::optional<std::string>(); });
    if (!next) return complain(err, next.error());
    // With nothing matched the file is not written, and the exit status is 1.
    if (next->matched == 0) return complain(err, dest + " is not in " + file.string());
    if (auto written = write_text(file, next->text); !written)
        return complain(err, written.error());
    out << "Removed " << dest << ".\n";
    return 0;
}

std::optional<fs::path> hosts_state_path() {
    auto base = sys::xdg_dir("XDG_STATE_HOME", fs::path(".local") / "state");
    if (!base) return std::nullopt;
    return *base / "tinkerholt" / "hosts-state";
}

int hosts_list(const fs::path& file, const std::optional<HostStates>& states, std::ostream& out,
               std::ostream& err) {
    // A file that cannot be read is the only failure here; a missing one lists no hosts.
    auto entries = read_hosts(file);
    if (!entries) {
        err << "tinkerholt: " << entries.error() << "\n";
        return 1;
    }
    if (entries->empty()) {
        out << "No hosts yet. Add one with: tinkerholt hosts add DESTINATION [PROGRAM]\n";
        return 0;
    }
    for (const HostEntry& e : *entries) {
        out << e.dest << "  " << e.program;
        if (!e.problem.empty()) {
            // A problem line shows its reason instead of a state, since it is never connected to.
            out << "  (left out: " << e.problem << ")";
        } else if (states) {
            auto it = states->find(e.dest);
            // A host that the running app or serve has not written yet is shown as not connected
            // yet.
            out << "  " << (it == states->end() ? std::string("not connected yet") : it->second);
        }
        out << "\n";
    }
    if (!states) {
        out << "No Tinkerholt app or serve runs here, so no connections to show; a running one "
               "connects to these.\n";
    }
    return 0;
}

}  // namespace tinkerholt::remote
