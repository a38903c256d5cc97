#include "remote/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/poll_loop.h"
#include "sys/setting.h"
#include "sys/stop.h"
#include "sys/text.h"

namespace tinkerholt::remote {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How much of ssh's standard error is kept: its last lines say what went
// wrong.
constexpr size_t kErrTail = 4096;
// Command lines waiting to be written beyond this are refused.
constexpr size_t kMaxOutgoing = 1 << 20;
// After the feed's output ends, how long ssh may take to exit and say why,
// and how often it is looked at meanwhile.
constexpr milliseconds kExitGrace{1000};
constexpr milliseconds kExitLook{20};

// The last line of `text` that holds anything.
std::string_view last_line(std::string_view text) {
    std::string_view last;
    for (std::string_view line : sys::split_output_lines(text)) {
        if (!sys::trim(line).empty()) last = line;
    }
    return sys::trim(last);
}

// ssh's complaint as the host's error: "ssh: Permission denied (publickey)."
// for "bob@devbox: Permission denied (publickey).".
std::string ssh_complaint(std::string_view said) {
    std::string line = shown_text(last_line(said));
    if (line.starts_with("ssh: ")) return line;
    if (size_t colon = line.find(": "); colon != std::string::npos) {
        const std::string who = line.substr(0, colon);
        if (who.find('@') != std::string::npos && who.find(' ') == std::string::npos)
            line = line.substr(colon + 2);
    }
    return "ssh: " + (line.empty() ? std::string("the connection failed") : line);
}

// What the error output of an old program says about a subcommand it does
// not have.
bool lacks_feed(std::string_view said) {
    return said.find("feed") != std::string_view::npos &&
           (said.find("not expected") != std::string_view::npos ||
            said.find("nrecognized") != std::string_view::npos ||
            said.find("nknown") != std::string_view::npos);
}

}  // namespace

sys::RunSpec feed_command(const HostEntry& entry) {
    sys::RunSpec spec;
    spec.program = sys::setting("TINKERHOLT_SSH", "ssh");
    spec.args = {"-T",
                 "-o",
                 "BatchMode=yes",
                 "-o",
                 "ServerAliveInterval=15",
                 "-o",
                 "ServerAliveCountMax=3",
                 "-o",
                 "StrictHostKeyChecking=yes",
                 "-o",
                 "UpdateHostKeys=no",
                 "--",
                 entry.dest,
                 entry.program,
                 "feed"};
    return spec;
}

Bilingual explain_end(const HostEntry& entry, bool greeted, const sys::Child::Ended& end,
                      std::string_view ssh_said,
                      const std::function<std::string()>& probe_version) {
    const std::string& h = entry.dest;
    const std::string& p = entry.program;
    const std::string said = shown_text(last_line(ssh_said));
    // ssh's own failures end with 255, and so does a dropped connection.
    if (end.exited && end.code == 255) {
        const std::string text = ssh_complaint(ssh_said);
        return {text, text};
    }
    if (greeted) {
        return in_both([&] {
            return tr(h + " のフィードが終わりました", "the feed on " + h + " ended") +
                   (said.empty() ? "" : ": " + said);
        });
    }
    if (end.exited && end.code == 127) {
        return in_both([&] {
            return tr(h + " に " + p + " がインストールされていません",
                      p + " is not installed on " + h);
        });
    }
    if (end.exited && end.code == 126) {
        return in_both([&] {
            return tr(h + " の " + p + " を実行できません", p + " cannot be run on " + h) +
                   (said.empty() ? "" : ": " + said);
        });
    }
    if (lacks_feed(ssh_said)) {
        const std::string version = probe_version ? shown_text(probe_version(), 40) : "";
        const std::string first = kFeedFirstVersion;
        return in_both([&] {
            if (version.empty()) {
                return tr(h + " の Tinkerholt は古いため、" + first + " 以降が必要です",
                          h + " runs an older Tinkerholt; it needs " + first + " or later");
            }
            return tr(h + " の Tinkerholt は " + version + " です。" + first + " 以降が必要です",
                      h + " runs Tinkerholt " + version + "; it needs " + first + " or later");
        });
    }
    return in_both([&] {
        std::string text = tr(h + " のフィードが始まる前に終わりました",
                              "the feed on " + h + " ended before it began");
        if (!said.empty()) return text + ": " + said;
        if (end.exited) return text + " (exit " + std::to_string(end.code) + ")";
        return text;
    });
}

HostConnection::HostConnection(HostEntry entry, FleetPublisher::Source& source,
                               ConnectionTiming timing, HostsBudget* budget)
    : m_entry(std::move(entry)), m_source(source), m_timing(timing), m_budget(budget) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

HostConnection::~HostConnection() {
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_wake) {
        if (fd >= 0) ::close(fd);
    }
}

void HostConnection::wake() {
    if (m_wake[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(m_wake[1], &b, 1);
    }
}

void HostConnection::call(const std::string& cmd, nlohmann::json args, Lang lang,
                          CommandReply reply, std::optional<milliseconds> limit) {
    std::optional<CommandResult> refused;
    {
        std::lock_guard lock(m_mutex);
        if (!m_connected) {
            ScopedLang scope(lang);
            refused = CommandResult::reject(tr("接続していません", "not connected"));
        } else if (m_outgoing.size() > kMaxOutgoing) {
            ScopedLang scope(lang);
            refused = CommandResult::reject(tr("送信が詰まっています", "not taking commands"));
        } else {
            const long long id = m_next_id++;
            args["lang"] = std::string(lang_code(lang));
            nlohmann::json line = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
            m_outgoing +=
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
            m_pending[id] = {std::move(reply), lang,
                             Clock::now() + limit.value_or(m_timing.answer)};
        }
    }
    if (refused) {
        if (reply) reply(*refused);
        return;
    }
    wake();
}

void HostConnection::drop_calls(const Bilingual& why) {
    std::map<long long, Pending> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_pending);
        m_outgoing.clear();
        m_connected = false;
    }
    for (auto& [id, call] : dropped) {
        if (call.reply) call.reply(CommandResult::reject(why.in(call.lang)));
    }
}

milliseconds Backoff::next(milliseconds healthy_for) {
    if (healthy_for >= m_timing.healthy) m_attempt = 0;
    auto wait = m_timing.backoff_first * (1LL << std::min(m_attempt, 16));
    ++m_attempt;
    return std::min<milliseconds>(wait, m_timing.backoff_max);
}

void HostConnection::run(std::stop_token stop) {
    Backoff backoff(m_timing);
    // Until the first failure the host is connecting; after it, it stays
    // failed with its reason while it tries again, until a list comes.
    m_source.connecting();
    while (!stop.stop_requested()) {
        std::optional<Clock::time_point> listed;
        Bilingual why = session(stop, listed);
        drop_calls(why);
        if (stop.stop_requested()) return;
        m_source.failed(why);
        const auto wait =
            backoff.next(listed ? std::chrono::duration_cast<milliseconds>(Clock::now() - *listed)
                                : milliseconds(0));
        // Calls meanwhile are refused at once; they only wake the wait.
        const auto until = Clock::now() + wait;
        sys::PollLoop pause;
        pause.wake_on(m_wake[0]);
        pause.run(stop, [&] {
            if (Clock::now() >= until) pause.stop();
            return until;
        });
    }
}

Bilingual HostConnection::session(std::stop_token stop, std::optional<Clock::time_point>& listed) {
    const std::string& h = m_entry.dest;
    auto child = sys::Child::start(feed_command(m_entry));
    if (!child) {
        const std::string program = feed_command(m_entry).program;
        return in_both([&] {
            return tr(program + " を起動できません: " + child.error(),
                      "cannot start " + program + ": " + child.error());
        });
    }
    FeedReader reader(h, m_budget, m_timing.answers);
    bool greeted = false;
    std::string err_tail;
    std::string rest;  // what came after the feed's last line
    std::optional<Bilingual> failure;
    Clock::time_point heard = Clock::now();
    sys::PollLoop loop;

    auto fail_with = [&](Bilingual why) {
        if (!failure) failure = std::move(why);
        loop.stop();
    };
    auto take_line = [&](std::string_view line) {
        heard = Clock::now();
        FeedStep step = reader.take(line);
        switch (step.kind) {
            case FeedStep::Kind::Nothing:
                break;
            case FeedStep::Kind::Hello: {
                // Commands may go from here on; the host shows as connected
                // once its list is there.
                greeted = true;
                std::lock_guard lock(m_mutex);
                m_connected = true;
                break;
            }
            case FeedStep::Kind::Fleet:
                if (step.changed) {
                    m_source.publish_shared(reader.fleet());
                    if (!listed) {
                        listed = Clock::now();
                        m_source.connected();
                    }
                } else {
                    m_source.heard();
                }
                break;
            case FeedStep::Kind::Reply: {
                std::optional<Pending> call;
                {
                    std::lock_guard lock(m_mutex);
                    auto it = m_pending.find(step.id);
                    if (it != m_pending.end()) {
                        call = std::move(it->second);
                        m_pending.erase(it);
                    }
                }
                if (call && call->reply) call->reply({step.ok, std::move(step.value)});
                break;
            }
            case FeedStep::Kind::Failed:
                fail_with(std::move(step.error));
                break;
        }
    };
    auto keep_err = [&](std::string_view said) {
        err_tail.append(said);
        if (err_tail.size() > kErrTail) err_tail.erase(0, err_tail.size() - kErrTail);
    };

    loop.wake_on(m_wake[0]);
    // A feed sends a line or two a second: more within the window is a
    // flood, and a line past kMaxFeedLine is not one the protocol allows.
    sys::PollLoop::LineLimits limits{kMaxFeedLine, m_timing.window, m_timing.flood_lines,
                                     m_timing.flood_bytes};
    loop.read_lines(
        child->out(), limits,
        {.line = take_line,
         .overflow =
             [&](sys::PollLoop::Overflow what) {
                 const std::string secs = std::to_string(m_timing.window.count() / 1000);
                 fail_with(in_both([&] {
                     if (what == sys::PollLoop::Overflow::LongLine) {
                         return tr(h + " から 4 MiB を超える行が届きました",
                                   h + " sent a line longer than 4 MiB");
                     }
                     return tr(h + " からの送信が多すぎるため切断しました（" + secs + " 秒間）",
                               h + " sent too much (in " + secs + " s); cut off");
                 }));
             },
         .end =
             [&](std::string_view left, int) {
                 rest = left;
                 loop.stop();  // the feed is over
             }});
    const sys::PollLoop::Id err = loop.read_bytes(child->err(), keep_err);
    sys::PollLoop::Id in = 0;
    in = loop.watch(child->in(), 0, [&](short) {
        std::lock_guard lock(m_mutex);
        if (!sys::write_some(child->in(), m_outgoing)) {
            loop.remove(in);
            child->close_in();
        }
    });

    const auto ended = loop.run(stop, [&] {
        std::vector<std::pair<long long, Pending>> late;
        bool writing = false;
        auto due = heard + m_timing.quiet;
        {
            std::lock_guard lock(m_mutex);
            writing = !m_outgoing.empty() && child->in() >= 0;
            const auto now = Clock::now();
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (it->second.due <= now) {
                    late.emplace_back(it->first, std::move(it->second));
                    it = m_pending.erase(it);
                } else {
                    due = std::min(due, it->second.due);
                    ++it;
                }
            }
        }
        loop.set_events(in, writing ? POLLOUT : 0);
        for (auto& [id, call] : late) {
            ScopedLang scope(call.lang);
            if (call.reply) {
                call.reply(CommandResult::reject(
                    tr("時間内に返事がありませんでした", "no answer in time")));
            }
        }
        if (Clock::now() >= heard + m_timing.quiet) {
            const std::string secs = std::to_string(m_timing.quiet.count() / 1000);
            fail_with(in_both([&] {
                return greeted ? tr(h + " から " + secs + " 秒間何も届きません",
                                    h + " stopped answering (nothing for " + secs + " s)")
                               : tr(h + " が " + secs + " 秒以内に応答しませんでした",
                                    h + " did not answer within " + secs + " s");
            }));
        }
        return due;
    });
    if (ended == sys::PollLoop::Ended::Failed) {
        const int error = loop.error();
        fail_with(in_both([&] { return std::string("poll: ") + std::strerror(error); }));
    }

    // The end: let ssh say why, within a moment, then make sure it is gone.
    loop.remove(in);
    child->close_in();
    std::optional<sys::Child::Ended> end;
    if (!failure && !stop.stop_requested()) {
        const auto until = Clock::now() + kExitGrace;
        loop.run(stop, [&] {
            if ((end = child->ended(false)) || Clock::now() >= until) {
                loop.drain(err);  // all it said is there once it has ended
                loop.stop();
            }
            return std::min(until, Clock::now() + kExitLook);
        });
    }
    child->kill();
    if (!end) end = child->ended(true);
    if (failure) return *failure;
    if (!rest.empty() && end->exited && end->code != 255) {
        return in_both([&] {
            return tr(h + " からの行が途中で切れました", h + "'s feed broke off in mid-line");
        });
    }
    auto probe = [&]() -> std::string {
        sys::RunSpec spec = feed_command(m_entry);
        spec.args.back() = "--version";
        spec.time_limit = std::chrono::seconds(10);
        spec.output_limit = 64 << 10;
        sys::ScopedStop scope(stop);
        auto r = sys::run_process(spec);
        if (!r.success()) return {};
        auto lines = sys::split_output_lines(r.out);
        return lines.empty() ? std::string() : std::string(sys::trim(lines.front()));
    };
    return explain_end(m_entry, greeted, *end, err_tail, probe);
}

namespace {

// A publisher's outlet that shows nothing: a check only reads the state.
class NoSink : public FleetSink {
public:
    void emit(const std::string&, std::string) override {}
    void set_badge(size_t) override {}
    void notify(Notice) override {}
};

}  // namespace

HostCheck check_host(const HostEntry& entry, milliseconds limit) {
    NoSink sink;
    FleetPublisher publisher(sink);
    auto source = publisher.add_source({entry.dest, ""});
    ConnectionTiming timing;
    timing.quiet = limit;  // the connection says itself when the time is up
    std::optional<HostStatus> last;
    {
        HostConnection connection(entry, *source, timing);
        const auto until = Clock::now() + limit + milliseconds(2000);
        while (Clock::now() < until) {
            last = publisher.hosts().at(0);
            if (last->state != SourceState::Connecting) break;
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    HostCheck out;
    if (!last || last->state == SourceState::Connecting) {
        const std::string secs = std::to_string(limit.count() / 1000);
        out.error = in_both([&] {
            return tr(entry.dest + " が " + secs + " 秒以内に応答しませんでした",
                      entry.dest + " did not answer within " + secs + " s");
        });
        return out;
    }
    out.connected = last->state == SourceState::Connected;
    out.sessions = last->sessions;
    out.error = last->error;
    return out;
}

}  // namespace tinkerholt::remote
