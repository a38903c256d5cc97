#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tinkerholt::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "th-test-XXXXXX").string();
        m_path = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Writes a file (creating folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& rel, std::string_view content,
                                bool executable = false) const {
        auto p = m_path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        if (executable) {
            std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        }
        return p;
    }

private:
    std::filesystem::path m_path;
};

// A file's whole content ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts folders first on PATH for the life of the object.
class PathPrepend {
public:
    explicit PathPrepend(const std::string& dirs) {
        const char* old = std::getenv("PATH");
        m_old = old ? old : "";
        m_had = old != nullptr;
        std::string next = dirs + (m_old.empty() ? "" : ":" + m_old);
        ::setenv("PATH", next.c_str(), 1);
    }
    ~PathPrepend() {
        if (m_had) {
            ::setenv("PATH", m_old.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

private:
    std::string m_old;
    bool m_had = false;
};

}  // namespace tinkerholt::test
