#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>
#include <utility>

#include "sys/dir_watcher.h"

namespace tinkerholt::sys {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE | IN_ATTRIB | IN_ONLYDIR;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

class InotifyWatcher final : public DirWatcher {
public:
    InotifyWatcher(fs::path root, std::function<bool(const fs::path&)> skip_dir)
        : m_root(std::move(root)),
          m_skip(std::move(skip_dir)),
          m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    bool start() {
        if (m_fd.get() < 0 || m_wake.get() < 0) return false;
        if (add_watch(m_root) < 0) return false;
        std::vector<fs::path> ignored;
        std::set<FileId> ancestors;
        add_tree_below(m_root, ignored, ancestors, false);
        return true;
    }

    WatchBatch next(std::stop_token stop) override {
        WatchBatch batch;
        std::stop_callback wake(stop, [this] {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
        });
        while (batch.paths.empty() && !batch.overflow) {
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
    int add_watch(const fs::path& dir) {
        int wd = ::inotify_add_watch(m_fd.get(), dir.c_str(), kMask);
        if (wd >= 0) m_dirs.insert_or_assign(wd, dir);
        return wd;
    }

    // Watches every folder below `dir` (following folder links, not
    // re-entering one being walked). With `list_files`, also reports the
    // files found, which may have been written before their folder's watch.
    void add_tree_below(const fs::path& dir, std::vector<fs::path>& files,
                        std::set<FileId>& ancestors, bool list_files) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return;
        FileId id{st.st_dev, st.st_ino};
        if (!ancestors.insert(id).second) return;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            if (it->is_directory(entry_ec)) {
                if (m_skip && m_skip(it->path().filename())) continue;
                add_watch(it->path());
                add_tree_below(it->path(), files, ancestors, list_files);
            } else if (list_files) {
                files.push_back(it->path());
            }
        }
        ancestors.erase(id);
    }

    void add_new_dir(const fs::path& dir, std::vector<fs::path>& paths) {
        if (m_skip && m_skip(dir.filename())) return;
        // Watch first, then list: a file written in between is reported
        // twice at worst, never missed.
        if (add_watch(dir) < 0) return;
        std::set<FileId> ancestors;
        add_tree_below(dir, paths, ancestors, true);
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
            std::vector<fs::path> ignored;
            std::set<FileId> ancestors;
            add_tree_below(m_root, ignored, ancestors, false);
            return;
        }
        if (ev.mask & IN_IGNORED) {
            m_dirs.erase(ev.wd);
            return;
        }
        auto dir = m_dirs.find(ev.wd);
        if (dir == m_dirs.end() || ev.len == 0) return;
        fs::path path = dir->second / ev.name;
        if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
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
};

}  // namespace

std::unique_ptr<DirWatcher> make_dir_watcher(const fs::path& root,
                                             std::function<bool(const fs::path&)> skip_dir) {
    auto watcher = std::make_unique<InotifyWatcher>(root, std::move(skip_dir));
    if (!watcher->start()) return nullptr;
    return watcher;
}

}  // namespace tinkerholt::sys
