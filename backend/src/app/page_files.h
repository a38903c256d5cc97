#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tinkerholt {

// The page's Content-Security-Policy: its own files only, and inline style
// attributes (set by its scripts) as the one exception. index.html carries
// the same text, and both front ends send it with every file.
inline constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'";

struct PageFile {
    std::string_view data;
    std::string_view content_type;
};

// The page files built into the executable, by path relative to the page
// root ("index.html", "assets/x.mp3").
class PageFiles {
public:
    // The embedded files, optionally overlaid by the files of `overlay_dir`
    // (read once, now; used by the desktop tests to load a fixture page).
    explicit PageFiles(const std::optional<std::filesystem::path>& overlay_dir = std::nullopt);

    // The file for a request path such as "/index.html"; "/" means index.html.
    std::optional<PageFile> find(std::string_view request_path) const;

    size_t size() const { return m_files.size(); }

private:
    std::unordered_map<std::string, std::string_view> m_files;
    std::unordered_map<std::string, std::string> m_overlay_data;
};

// The MIME type for a file name, by its extension; text types carry a
// charset.
std::string_view content_type_for(std::string_view name);

}  // namespace tinkerholt
