#include "app/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/fd.h"
#include "sys/setting.h"
#include "sys/text.h"

namespace tinkerholt {

namespace {

// An Exec argument, quoted as desktop entries want whenever it holds
// anything beyond plain path characters.
std::string exec_argument(const std::string& arg) {
    bool plain = !arg.empty();
    for (char c : arg) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+", c))) {
            plain = false;
        }
    }
    if (plain) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
    auto base = sys::xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / "autostart" / "tinkerholt.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tinkerholt\n"
           "Comment=Running Claude Code agents as a pixel-art village\n"
           "Exec=" +
           exec_argument(program.string()) +
           "\n"
           "Icon=tinkerholt\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const std::filesystem::path& path) {
    std::string text;
    sys::SmallFileRead how;
    how.limit = sys::kAnySize;
    if (!sys::read_small_file(AT_FDCWD, path.c_str(), text, how)) text.clear();
    if (!how.opened) return false;
    for (std::string_view line : sys::split_output_lines(text)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

Result<void> set_autostart(const std::filesystem::path& path, bool on,
                           const std::filesystem::path& program) {
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(path, ec);
        if (ec) return fail("cannot remove " + path.string() + ": " + ec.message());
        return {};
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    auto written = sys::replace_file(path, autostart_entry_text(program), 0644);
    if (!written) return fail("cannot write " + path.string() + ": " + written.error());
    return {};
}

}  // namespace tinkerholt
