#include "app/feed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "app/front_end.h"
#include "app/page_message.h"
#include "app/payload.h"
#include "app/runner.h"
#include "app/watchers.h"
#include "focus/focus.h"
#include "ports/bridge.h"

namespace tinkerholt {

namespace {

std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

std::string this_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// The feed's front end: what the fleet worker publishes waits in one event
// channel (the newest list only, so a slow reader costs no memory), and
// answers and posted work wait for the main loop, which writes. Any thread
// but the main loop's own.
class FeedFront final : public FrontEnd {
public:
    FeedFront() {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    }
    ~FeedFront() override {
        for (int fd : m_wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    void emit(const std::string& event, std::string payload_json) override {
        if (event != "fleet-update") return;
        PublishedPtr published = publish_event(event, std::move(payload_json));
        if (!published) return;
        {
            std::lock_guard lock(m_mutex);
            m_channel.put(std::move(published));
        }
        wake();
    }
    void set_badge(size_t) override {}
    void notify(Notice) override {}  // the other machine announces what it sees
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(m_mutex);
            m_posted.push_back(std::move(work));
        }
        wake();
    }

    void add_line(std::string line) {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
        wake();
    }

    int wake_fd() const { return m_wake[0]; }

    // Main loop: runs what was posted, then gives the next lines to write.
    std::vector<std::string> next_lines(size_t piece) {
        char buf[64];
        while (::read(m_wake[0], buf, sizeof buf) > 0) {
        }
        std::deque<std::function<void()>> posted;
        {
            std::lock_guard lock(m_mutex);
            posted.swap(m_posted);
        }
        for (auto& work : posted) work();
        std::lock_guard lock(m_mutex);
        if (!m_lines.empty()) {
            std::vector<std::string> out(std::make_move_iterator(m_lines.begin()),
                                         std::make_move_iterator(m_lines.end()));
            m_lines.clear();
            return out;
        }
        if (auto delivery = m_channel.take()) return feed_lines(*delivery, piece);
        return {};
    }

private:
    void wake() {
        const char b = 1;
        if (m_wake[1] >= 0) {
            [[maybe_unused]] auto n = ::write(m_wake[1], &b, 1);
        }
    }

    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    EventChannel m_channel;
    std::deque<std::string> m_lines;
    std::deque<std::function<void()>> m_posted;
};

// The commands another machine may send. A command's texts are in the
// language its "lang" argument names.
void register_feed_commands(Bridge& table, FleetWorker& fleet, CommandRunner& focus) {
    using Args = std::vector<std::string>;
    table.add_async(
        "focus", {"sessionId", "cwd"}, [&focus](Args args, Lang lang, CommandReply reply) {
            focus.submit(
                [args = std::move(args), lang](std::stop_token) {
                    ScopedLang scope(lang);
                    FocusResult r = focus_session_from_afar(args[0], args[1]);
                    if (!r.ok) return CommandResult::reject(r.text);
                    return CommandResult::answer({{"where", r.where}, {"text", r.text}});
                },
                std::move(reply));
        });
    for (auto [name, purge] :
         {std::pair{"refresh", FleetWorker::Purge::No}, {"purge_stale", FleetWorker::Purge::Yes}}) {
        table.add_async(name, {}, [&fleet, purge](Args, Lang, CommandReply reply) {
            fleet.refresh(purge, [reply = std::move(reply)](size_t removed) {
                reply(CommandResult::answer({{"removed", removed}}));
            });
        });
    }
}

}  // namespace

std::vector<std::string> feed_lines(const Delivery& d, size_t piece) {
    std::string whole = message_text(d);
    if (whole.size() <= piece || d.kind == Delivery::Kind::Again) return {std::move(whole)};
    const Published& e = *d.event;
    std::string_view items;
    std::optional<JsonSpans> spans;
    std::string head = "{\"t\":\"";
    if (d.kind == Delivery::Kind::Whole) {
        items = e.payload;
        spans = e.spans;
        head += "event\",\"event\":" + json_string(e.name) + ",\"seq\":" + std::to_string(e.seq) +
                ",\"payload\":[";
    } else {
        items = d.refs;
        spans = json_array_elements(d.refs);
        head += "patch\",\"event\":" + json_string(e.name) + ",\"seq\":" + std::to_string(e.seq) +
                ",\"base\":" + std::to_string(d.base) + ",\"refs\":[";
    }
    if (!spans) return {std::move(whole)};
    std::vector<std::string> lines;
    std::string line = head;
    bool empty = true;
    for (const auto& [offset, length] : *spans) {
        if (!empty && line.size() + length > piece) {
            lines.push_back(line + "],\"more\":true}");
            line = head;
            empty = true;
        }
        if (!empty) line += ',';
        line.append(items.substr(offset, length));
        empty = false;
    }
    lines.push_back(line + "]}");
    return lines;
}

int run_feed(FeedOptions options) {
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd : {options.in, options.out}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::string pending =
        remote::hello_line(options.host_name.empty() ? this_host_name() : options.host_name) + "\n";
    // The greeting goes before the seed, which may take a while on a large
    // transcripts folder: the other end knows at once that it reached a feed.
    [[maybe_unused]] auto n = ::write(options.out, pending.data(), pending.size());
    pending.erase(0, n > 0 ? static_cast<size_t>(n) : 0);

    FleetInputs inputs = options.inputs ? *options.inputs : machine_fleet_inputs();
    auto store = std::make_shared<Store>();
    FeedFront front;
    FleetPipeline seeder(store, inputs);
    std::unique_ptr<sys::DirWatcher> seeded_under;
    if (inputs.root) seeded_under = seed_under_watch(seeder, *inputs.root);
    FleetWorker fleet(front, store, inputs);
    std::jthread transcripts;
    if (inputs.root) {
        transcripts = watch_transcripts(*inputs.root, store, fleet, std::move(seeded_under));
    }
    std::jthread hook_log = watch_hook_log(fleet);
    CommandRunner focus;
    Bridge table;
    register_feed_commands(table, fleet, focus);

    std::string in_buf;
    bool skipping = false;  // in a command line too long to take
    char buf[65536];
    for (;;) {
        if (pending.empty()) {
            for (std::string& line : front.next_lines(options.piece)) pending += line + "\n";
        }
        pollfd fds[3] = {
            {options.in, POLLIN, 0}, {front.wake_fd(), POLLIN, 0}, {options.out, POLLOUT, 0}};
        if (::poll(fds, pending.empty() ? 2 : 3, -1) < 0 && errno != EINTR) break;
        if (!pending.empty() && fds[2].revents) {
            ssize_t put = ::write(options.out, pending.data(), pending.size());
            if (put > 0) {
                pending.erase(0, static_cast<size_t>(put));
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                break;  // nobody reads any more
            }
        }
        if (fds[0].revents) {
            ssize_t got = ::read(options.in, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (got < 0) continue;
            std::string_view chunk(buf, static_cast<size_t>(got));
            while (!chunk.empty()) {
                const size_t nl = chunk.find('\n');
                if (!skipping) in_buf.append(chunk.substr(0, nl));
                if (in_buf.size() > kMaxPageMessageBytes) {
                    in_buf.clear();
                    skipping = true;
                }
                if (nl == std::string_view::npos) break;
                chunk.remove_prefix(nl + 1);
                if (skipping) {
                    skipping = false;
                    continue;
                }
                auto message = parse_page_message(in_buf);
                in_buf.clear();
                if (auto* refusal = std::get_if<PageRefusal>(&message)) {
                    front.add_line(reply_text(refusal->id, CommandResult::reject(refusal->error)));
                    continue;
                }
                auto* call = std::get_if<PageCall>(&message);
                if (!call) continue;
                Lang lang = Lang::En;
                if (auto l = call->args.find("lang"); l != call->args.end() && l->is_string())
                    lang = lang_named(l->get<std::string>());
                auto reply = [&front, id = call->id](const CommandResult& r) {
                    front.add_line(reply_text(id, r));
                };
                if (!table.dispatch(call->cmd, call->args, reply, lang))
                    reply(CommandResult::reject("unknown command: " + call->cmd));
            }
        }
    }
    focus.stop(std::chrono::milliseconds(500));
    fleet.stop();
    return 0;
}

}  // namespace tinkerholt
