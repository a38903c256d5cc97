#include "shell/feed/feed.h"

#include <fcntl.h>
#include <signal.h>

#include <deque>
#include <mutex>

#include "app/modules.h"
#include "app/page_message.h"
#include "app/payload.h"
#include "hooks/answer_wire.h"
#include "sys/poll_loop.h"

namespace tinkerholt {

namespace {

std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

std::string this_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// The feed's front end: what the app publishes waits in one event channel
// (the newest list only, so a slow reader costs no memory), and answers and
// posted work wait for the main loop, which writes. Notifications and the
// waiting count are the other machine's business: it announces what it sees.
class FeedFront final : public FrontEnd, public PageCaller {
public:
    FeedFront() {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    }
    ~FeedFront() override {
        for (int fd : m_wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    // The front end; any thread.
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
    void notify(Notice) override {}
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(m_mutex);
            m_posted.push_back(std::move(work));
        }
        wake();
    }

    // The other machine, as the caller of the commands offered to it: each
    // call's texts are in the language its "lang" argument names.
    Caller caller() const override { return Caller::Feed; }
    Lang lang(const PageCall& call) const override {
        auto l = call.args.find("lang");
        return l != call.args.end() && l->is_string() ? lang_named(l->get<std::string>())
                                                      : Lang::En;
    }
    CommandReply reply_to(const PageCall& call) override {
        return [this, id = call.id](const CommandResult& r) { add_line(reply_text(id, r)); };
    }
    // What arrives here comes through the user's own login from their
    // village, which names itself: an answer is recorded as given there.
    std::string_view source() const override { return "village"; }
    // Whatever the call says of itself, the answer came through here; a
    // name that is no plain host name is left out.
    Admit admit(PageCall& call) override {
        std::string from = "village";
        auto name = call.args.find("village");
        if (name != call.args.end() && name->is_string()) {
            from = hooks::answer_source("village on " + name->get<std::string>()).value_or(from);
        }
        call.args["from"] = from;
        return Admit::Now;
    }

    int wake_fd() const { return m_wake[0]; }

    // Main loop: runs what was posted, then gives the next lines to write.
    std::vector<std::string> next_lines(size_t piece) {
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
    void add_line(std::string line) {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
        wake();
    }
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

    FeedFront front;
    AppOptions app_options;
    if (options.inputs) app_options.inputs = *options.inputs;
    // The machine that reads this feed follows the hosts and fetches usage.
    app_options.hosts = std::nullopt;
    app_options.usage = UsageMeter::Off;
    // Its village answers this machine's prompts and types into its agents'
    // terminals, through here, unless an app here answers them.
    app_options.answering = Answering::On;
    app_options.answer_role = hooks::AnswerRole::Fallback;
    auto app = start_app(front, std::move(app_options));
    if (!app) return 1;
    const Bridge& bridge = (*app)->bridge();

    sys::PollLoop loop;
    loop.wake_on(front.wake_fd());
    // A command line too long to take is passed over whole.
    loop.read_lines(
        options.in, {.max_line = kMaxPageMessageBytes},
        {.line = [&](std::string_view line) { take_page_message(line, &bridge, front); },
         .end = [&](std::string_view, int) { loop.stop(); }});
    sys::PollLoop::Id out = 0;
    out = loop.watch(options.out, 0, [&](short) {
        if (!sys::write_some(options.out, pending)) loop.stop();  // nobody reads any more
    });
    loop.run({}, [&] {
        if (pending.empty()) {
            for (std::string& line : front.next_lines(options.piece)) pending += line + "\n";
        }
        loop.set_events(out, pending.empty() ? 0 : POLLOUT);
        return sys::PollLoop::Clock::time_point::max();
    });
    (*app)->stop();
    return 0;
}

int run_feed_command() { return run_feed({}); }

}  // namespace tinkerholt
