#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "sys/dir_watcher.h"
#include "sys/fd.h"
#include "sys/walk.h"

namespace tinkerholt::sys {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatcher final : public DirWatcher {
public:
    InotifyWatcher(fs::path root, std::function<bool(const fs::path&)> skip_dir)
        : m_root(std::move(root)),
          m_skip(std::move(skip_dir)),
          m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    Result<void> start() {
        if (m_fd.get() < 0 || m_wake.get() < 0) return fail(std::strerror(errno));
        m_root_wd = ::inotify_add_watch(m_fd.get(), m_root.c_str(), kMask);
        if (m_root_wd < 0) return fail(m_root.string() + ": " + std::strerror(errno));
        m_dirs.insert_or_assign(m_root_wd, m_root);
        watch_tree_below(m_root, nullptr);
        return {};
    }

    WatchBatch next(std::stop_token stop) override {
        WatchBatch batch;
        std::stop_callback wake(stop, [this] {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
        });
        while (batch.paths.empty() && !batch.overflow && !batch.ended) {
            if (stop.stop_requested()) {
                batch.ended = true;
                return batch;
            }
            pollfd fds[2] = {{m_fd.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                batch.ended = true;
                return batch;
            }
            if (fds[1].revents & POLLIN) continue;  // the stop check above ends the wait
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                batch.ended = true;
                return batch;
            }
            if (!read_events(batch)) {
                batch.ended = true;
                return batch;
            }
        }
        return batch;
    }

private:
    enum class Added { kNew, kKnown, kFailed };

    // A folder reached through a second path (a folder link) keeps the path
    // it was first watched under, so its files are reported once. A folder
    // whose first path no longer leads to it was moved: it takes the new one.
    Added add_watch(const fs::path& dir) {
        int wd = ::inotify_add_watch(m_fd.get(), dir.c_str(), kMask);
        if (wd < 0) return Added::kFailed;
        auto [it, inserted] = m_dirs.try_emplace(wd, dir);
        if (inserted) return Added::kNew;
        if (it->second == dir) return Added::kKnown;
        struct stat first {};
        struct stat now {};
        if (::stat(it->second.c_str(), &first) == 0 && ::stat(dir.c_str(), &now) == 0 &&
            first.st_dev == now.st_dev && first.st_ino == now.st_ino) {
            return Added::kFailed;
        }
        it->second = dir;
        return Added::kNew;
    }

    // Watches every folder below `dir` (links after direct folders, each
    // folder once). With `files`, also reports the files found, which may
    // have been written before their folder's watch.
    void watch_tree_below(const fs::path& dir, std::vector<fs::path>* files) {
        walk_tree(
            dir,
            [this](const fs::path& sub) {
                if (m_skip && m_skip(sub.filename())) return false;
                return add_watch(sub) != Added::kFailed;
            },
            [files](const fs::path& file) {
                if (files) files->push_back(file);
            },
            m_root);
    }

    void add_new_dir(const fs::path& dir, std::vector<fs::path>& paths) {
        if (m_skip && m_skip(dir.filename())) return;
        // Watch first, then list: a file written in between is reported
        // twice at worst, never missed.
        if (add_watch(dir) != Added::kNew) return;
        watch_tree_below(dir, &paths);
    }

    // Drains the inotify queue into the batch; false when it cannot be read.
    bool read_events(WatchBatch& batch) {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(m_fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN;
            }
            if (n == 0) return false;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                handle(*ev, batch);
            }
        }
    }

    void handle(const inotify_event& ev, WatchBatch& batch) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Folders created during the lost stretch may lack a watch.
            batch.overflow = true;
            watch_tree_below(m_root, nullptr);
            return;
        }
        if (ev.wd == m_root_wd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
            // The folder itself went away: the caller waits for it again.
            batch.ended = true;
            return;
        }
        if (ev.mask & IN_IGNORED) {
            m_dirs.erase(ev.wd);
            return;
        }
        auto dir = m_dirs.find(ev.wd);
        if (dir == m_dirs.end() || ev.len == 0) return;
        fs::path path = dir->second / ev.name;
        // A folder made readable (chmod) may not have been watchable before;
        // add_new_dir adds only folders not yet watched.
        if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB))) {
            add_new_dir(path, batch.paths);
            return;
        }
        if (!batch.paths.empty() && batch.paths.back() == path) return;
        batch.paths.push_back(std::move(path));
    }

    fs::path m_root;
    std::function<bool(const fs::path&)> m_skip;
    UniqueFd m_fd;
    UniqueFd m_wake;
    std::unordered_map<int, fs::path> m_dirs;
    int m_root_wd = -1;
};

}  // namespace

bool wait_for_dir(const fs::path& dir, std::stop_token stop) {
    UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::stop_callback on_stop(stop, [&wake] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    });
    const fs::path target = dir.lexically_normal();
    while (!stop.stop_requested()) {
        std::error_code ec;
        if (fs::is_directory(target, ec)) return true;
        fs::path parent = target.parent_path();
        while (!fs::is_directory(parent, ec) && parent.has_relative_path()) {
            parent = parent.parent_path();
        }
        // Watch, then look again: a folder made in between is not missed.
        int wd = in.get() < 0 ? -1
                              : ::inotify_add_watch(in.get(), parent.c_str(),
                                                    IN_CREATE | IN_MOVED_TO | IN_ATTRIB |
                                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (fs::is_directory(target, ec)) return true;
        // Any event below the parent, or now and then without one (a parent
        // that cannot be watched), leads to another look. The watch stays:
        // adding it again is a no-op, and removing it would queue an event of
        // its own, which woke the next poll at once, for ever.
        pollfd fds[2] = {{wd < 0 ? -1 : in.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        ::poll(fds, 2, wd < 0 ? 1000 : 5000);
        if (wd >= 0) {
            alignas(inotify_event) char buf[4096];
            while (::read(in.get(), buf, sizeof buf) > 0) {
            }
        }
    }
    return false;
}

Result<std::unique_ptr<DirWatcher>> make_dir_watcher(
    const fs::path& root, std::function<bool(const fs::path&)> skip_dir) {
    auto watcher = std::make_unique<InotifyWatcher>(root, std::move(skip_dir));
    if (auto started = watcher->start(); !started) return Error{started.error()};
    return std::unique_ptr<DirWatcher>(std::move(watcher));
}

}  // namespace tinkerholt::sys
