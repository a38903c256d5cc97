#pragma once

#include <filesystem>
#include <functional>

namespace tinkerholt::sys {

// Walks the folders below `root`, depth first in listing order, following
// folder links after every folder reached without one. Each folder is
// entered once however many paths lead to it (by device and inode), so a
// link back up or to a sibling never gives its files twice, and a file
// reachable directly keeps its direct path. Only links that lead to a folder
// inside `within` (the root itself when empty), wherever that truly lies,
// are followed: one to `/` or to another part of the disk is not walked.
// `enter(dir)` is asked before going into a folder; `file(path)` gets every
// entry that is not a folder. A folder that cannot be listed adds nothing.
void walk_tree(const std::filesystem::path& root,
               const std::function<bool(const std::filesystem::path&)>& enter,
               const std::function<void(const std::filesystem::path&)>& file,
               const std::filesystem::path& within = {});

}  // namespace tinkerholt::sys
