/*
 * Finds the working folder of a Gemini project folder and fills it into sessions that lack one.
 * The lookup first tries a `.project_root` file in the project folder, then a `projects.json` map
 * one level above the root. Found folders are cached for good. A miss is looked up again only
 * after `kUnknownLooks` later calls.
 */
#include <nlohmann/json.hpp>

#include "sessions/agent_records.h"
#include "sessions/record.h"
#include "sys/fd.h"
#include "sys/text.h"

namespace tinkerholt {

namespace fs = std::filesystem;

namespace {

// How many looks pass before a project folder named nowhere is looked for
// again.
constexpr unsigned kUnknownLooks = 30;

}  // namespace

std::optional<std::string> GeminiFolders::folder_of(const std::string& project) {
    if (auto it = m_known.find(project); it != m_known.end()) return it->second;
    // After a miss the count is 0, so calls 1 to 29 return nothing at once; the 30th reaches 30
    // and reads the files again.
    if (auto it = m_unknown.find(project); it != m_unknown.end() && ++it->second < kUnknownLooks)
        return std::nullopt;
    std::optional<std::string> found;
    if (auto text = sys::read_small_file(m_root / project / ".project_root", 64 << 10)) {
        const std::string_view path = sys::trim(*text);
        if (path.starts_with('/') && sys::is_valid_utf8(path)) found = std::string(path);
    }
    if (!found) {
        // {"projects": {"/work/app": "app", ...}}
        if (auto text = sys::read_small_file(m_root.parent_path() / "projects.json", 4 << 20)) {
            // Without exceptions, bad JSON gives a discarded value that is not an object, so it
            // finds nothing.
            const auto j = nlohmann::json::parse(*text, nullptr, false);
            const auto it = j.is_object() ? j.find("projects") : j.end();
            if (it != j.end() && it->is_object()) {
                for (const auto& [cwd, name] : it->items()) {
                    // There is no break, so when several folders map to one name, the last in the
                    // map's key order wins.
                    if (name == project && cwd.starts_with('/')) found = cwd;
                }
            }
        }
    }
    // A project not named yet may be named later; one named keeps its folder.
    if (found) {
        m_known.emplace(project, *found);
        m_unknown.erase(project);
    } else {
        m_unknown[project] = 0;
    }
    return found;
}

void GeminiFolders::fill(Store& store) {
    std::vector<std::pair<fs::path, std::string>> missing;
    store.for_each([&](const fs::path& path, const Session& s) {
        if (!s.cwd.empty()) return;
        // <root>/<project>/chats/session-*.jsonl
        const fs::path project = path.parent_path().parent_path();
        // Only sessions exactly two levels below the root qualify, as in
        // `<root>/<project>/chats/file`.
        if (project.parent_path() != m_root) return;
        missing.emplace_back(path, project.filename().native());
    });
    // Updates run after `for_each` returns, not inside its callback.
    for (const auto& [path, project] : missing) {
        const auto cwd = folder_of(project);
        if (!cwd) continue;
        store.update(path, [&](Session& s) {
            s.cwd = *cwd;
            s.project = project_name_of(*cwd);
        });
    }
}

}  // namespace tinkerholt
