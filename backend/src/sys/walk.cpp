#include "sys/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace tinkerholt::sys {
namespace fs = std::filesystem;
namespace {

using FileId = std::pair<dev_t, ino_t>;

struct Walk {
    const std::function<bool(const fs::path&)>& enter;
    const std::function<void(const fs::path&)>& file;
    std::set<FileId> seen;
    std::vector<fs::path> links;  // folder links met, entered after every real folder

    void dir(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        if (!seen.insert({st.st_dev, st.st_ino}).second) return;
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            if (it->is_directory(entry_ec)) {
                if (it->is_symlink(entry_ec)) {
                    links.push_back(it->path());
                } else if (!enter || enter(it->path())) {
                    dir(it->path());
                }
            } else if (file) {
                file(it->path());
            }
        }
    }
};

// True when `path` is `top` or lies below it (both without links).
bool inside(const fs::path& path, const fs::path& top) {
    auto [t, p] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
    return t == top.end();
}

}  // namespace

void walk_tree(const fs::path& root, const std::function<bool(const fs::path&)>& enter,
               const std::function<void(const fs::path&)>& file, const fs::path& within) {
    Walk walk{enter, file, {}, {}};
    walk.dir(root);
    if (walk.links.empty()) return;
    std::error_code ec;
    const fs::path top = fs::canonical(within.empty() ? root : within, ec);
    if (ec) return;
    // A link to a folder that is also reachable directly is then already
    // seen, so its files keep their direct paths.
    for (size_t i = 0; i < walk.links.size(); ++i) {
        const fs::path link = walk.links[i];
        const fs::path target = fs::canonical(link, ec);
        if (ec || !inside(target, top)) continue;
        if (!enter || enter(link)) walk.dir(link);
    }
}

}  // namespace tinkerholt::sys
