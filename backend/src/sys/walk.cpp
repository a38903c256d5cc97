#include "sys/walk.h"

#include <sys/stat.h>

#include <set>
#include <utility>

namespace tinkerholt::sys {
namespace fs = std::filesystem;
namespace {

using FileId = std::pair<dev_t, ino_t>;

void walk(const fs::path& dir, const std::function<bool(const fs::path&)>& enter,
          const std::function<void(const fs::path&)>& file, std::set<FileId>& seen) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) {
            if (!enter || enter(it->path())) walk(it->path(), enter, file, seen);
        } else if (file) {
            file(it->path());
        }
    }
}

}  // namespace

void walk_tree(const fs::path& root, const std::function<bool(const fs::path&)>& enter,
               const std::function<void(const fs::path&)>& file) {
    std::set<FileId> seen;
    walk(root, enter, file, seen);
}

}  // namespace tinkerholt::sys
