/*
 * Reads one host's feed line by line: first a greeting, with any non-JSON lines before it skipped
 * up to a cap, then replies to commands and list messages. A list comes either whole ("payload")
 * or as a patch whose "refs" reuse elements of the list already held by index, and may span
 * several lines marked "more". Building gathers a list until its last line, checking it against
 * fixed per-host caps and against the room a shared HostsBudget leaves. HostsBudget keeps each
 * host's share under one mutex, and take records a new share only when it fits beside the others.
 * Sessions from another machine are type-checked field by field and then trimmed to what may be
 * shown or acted on.
 */
#include "remote/feed_protocol.h"

#include <simdjson.h>

#include <algorithm>
#include <type_traits>

#include "sys/text.h"

namespace tinkerholt::remote {

namespace {

// Lines before the greeting that are not JSON (a login script's words) are
// passed over, up to this much.
constexpr size_t kMaxNoise = 64 << 10;

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Quotes s as a JSON string. Bytes that are not valid UTF-8 are replaced rather than throwing, so
// any host name or version can be written.
std::string json_text(std::string_view s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fails when the value is not a string, leaving out unchanged; otherwise keeps at most max_chars
// characters, cut on a UTF-8 boundary.
bool read_value(element v, std::string& out, size_t max_chars) {
    std::string_view text;
    if (v.get_string().get(text) != simdjson::SUCCESS) return false;
    out = std::string(sys::utf8_prefix(text, max_chars));
    return true;
}
bool read_value(element v, uint64_t& out) { return v.get_uint64().get(out) == simdjson::SUCCESS; }
bool read_value(element v, bool& out) { return v.get_bool().get(out) == simdjson::SUCCESS; }
// The longest option a question's button shows, as this machine cuts it.
constexpr size_t kOptionChars = 200;
// Every element must be a string. Keeping at most kMaxOptions + 1 bounds memory against a huge
// array while still letting clean_actions see that there are too many and drop them all.
bool read_value(element v, std::vector<std::string>& out) {
    simdjson::dom::array items;
    if (v.get_array().get(items) != simdjson::SUCCESS) return false;
    out.clear();
    for (element item : items) {
        std::string text;
        if (!read_value(item, text, kOptionChars)) return false;
        // One more than a question may have is enough to tell it has too many.
        if (out.size() <= kMaxOptions) out.push_back(std::move(text));
    }
    return true;
}
// A number that plausible_cost rejects is refused just like a value of the wrong type.
bool read_value(element v, double& out) {
    return v.get_double().get(out) == simdjson::SUCCESS && plausible_cost(out);
}
// A string that state_named does not know is refused, and out keeps its old state.
bool read_value(element v, State& out) {
    std::string_view text;
    if (v.get_string().get(text) != simdjson::SUCCESS) return false;
    auto state = state_named(text);
    if (state) out = *state;
    return state.has_value();
}

// Exactly 16 lowercase hex digits; capitals or any other length fail.
bool is_hex_id(std::string_view id) {
    return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What lets the village act on another machine's session, as far as it is
// plausible: a prompt's id as that machine makes them, an "always" with the
// place it saves to, a terminal by its known name and options that each
// show as one short line. Anything else is dropped, not trusted.
void clean_actions(Session& s) {
    // The id is checked first because "always" is kept only together with a valid id and a scope
    // of "project" or "user"; otherwise both are cleared.
    if (!is_hex_id(s.request_id)) s.request_id.clear();
    s.request = shown_text(s.request);
    s.always = shown_text(s.always);
    if (s.request_id.empty() || s.always.empty() ||
        (s.always_scope != "project" && s.always_scope != "user")) {
        s.always.clear();
        s.always_scope.clear();
    }
    // Only an exact match with one of these four names survives; anything else, including an empty
    // name, becomes empty.
    static constexpr std::string_view kTerminals[] = {"tmux", "screen", "kitty", "wezterm"};
    if (std::find(std::begin(kTerminals), std::end(kTerminals), s.terminal) ==
        std::end(kTerminals)) {
        s.terminal.clear();
    }
    // Each option is cut to 100 characters. One option that is empty after trimming drops the
    // whole set, so there are never gaps between buttons.
    for (std::string& option : s.options) {
        option = shown_text(option, 100);
        if (option.empty()) {
            s.options.clear();
            break;
        }
    }
    if (s.options.size() < 2 || s.options.size() > kMaxOptions) s.options.clear();
}

// One session of a host's list. Keys this version does not know, or does
// not take from another machine, are passed over; a known key of the wrong
// type is refused, naming it.
bool read_session(element value, Session& s, std::string& bad, RemoteAnswers answers) {
    // On failure, bad names the offending key for the error text.
    object obj;
    if (value.get_object().get(obj) != simdjson::SUCCESS) {
        bad = "(not an object)";
        return false;
    }
    // for_each_field visits every member of Session, and only the member whose name equals the
    // key, and whose FromFeed mark allows it, is read. Answering fields are read only when answers
    // is Kept. A key that matches no member leaves ok true and is skipped. A repeated key is read
    // again, so its last good value wins.
    for (auto field : obj) {
        const std::string_view key = field.key;
        bool ok = true;
        for_each_field(s, [&](std::string_view name, auto& member, FromFeed feed) {
            const bool taken = feed == FromFeed::Read ||
                               (feed == FromFeed::Answering && answers == RemoteAnswers::Kept);
            if (!taken || name != key) return;
            // Strings take their per-field length cap from max_text_chars; other types go through
            // the overloads above, chosen at compile time.
            if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
                ok = read_value(field.value, member, max_text_chars(name));
            } else {
                ok = read_value(field.value, member);
            }
        });
        // The key goes into an error message, so it is shown with control characters blanked and
        // at most 40 characters.
        if (!ok) {
            bad = shown_text(key, 40);
            return false;
        }
    }
    // Runs only after every field has been read, since its checks depend on several fields
    // together.
    clean_actions(s);
    return true;
}

// 100000 as "100,000".
std::string with_commas(size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// An estimate of a session's memory: 64 for the session itself, plus every string that is not
// Ignored, plus 32 and its length for each string in a list. For example, options {"yes","no"} add
// 35 + 34 = 69.
size_t session_bytes(const Session& s) {
    size_t n = 64;
    for_each_field(s, [&](std::string_view, const auto& member, FromFeed feed) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>) {
            if (feed != FromFeed::Ignored) n += member.size();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            for (const std::string& text : member) n += 32 + text.size();
        }
    });
    return n;
}

}  // namespace

// One parser is reused for every line. Its third parse argument lets it copy the line into padded
// memory, and elements from a parse stay valid only until the next one, so anything kept is copied
// out.
struct FeedReader::Parser {
    simdjson::dom::parser parser;
};

// A list message that goes on over several lines, as far as it has come.
struct FeedReader::Building {
    // The message kind, "event" or "patch"; every later line of the list must carry the same kind
    // and the same seq.
    std::string t;
    uint64_t seq = 0;
    SharedFleet items;
    // The estimated bytes so far, as summed by session_bytes.
    size_t bytes = 0;
    long long at = -1;        // a patch: the last element of the base it named
    // Taken once when the list's first line comes, and used for every later line of the same list.
    HostsBudget::Share room;  // what the other hosts leave
};

HostsBudget::Share HostsBudget::room(const std::string& host) const {
    std::lock_guard lock(m_mutex);
    return room_locked(host);
}

// Starts from the total and subtracts what each other host holds, never going below zero. With
// 20,000 in total and others holding 15,000 and 8,000, the first leaves 5,000 and the second takes
// only min(5,000, 8,000), leaving 0. The asking host's own share is not counted, so a new list may
// replace it.
HostsBudget::Share HostsBudget::room_locked(const std::string& host) const {
    Share left = m_total;
    for (const auto& [other, held] : m_held) {
        if (other == host) continue;
        left.sessions -= std::min(left.sessions, held.sessions);
        left.bytes -= std::min(left.bytes, held.bytes);
    }
    return left;
}

// The check and the record happen under one lock, so two hosts cannot both claim the same room.
// room is filled either way for the error text; on refusal the host's earlier share stays held.
bool HostsBudget::take(const std::string& host, Share share, Share& room) {
    std::lock_guard lock(m_mutex);
    room = room_locked(host);
    if (share.sessions > room.sessions || share.bytes > room.bytes) return false;
    m_held[host] = share;
    return true;
}

void HostsBudget::release(const std::string& host) {
    std::lock_guard lock(m_mutex);
    m_held.erase(host);
}

// The version and host name go through json_text, so quotes or odd bytes in them cannot break the
// line.
std::string hello_line(std::string_view host_name) {
    return std::string("{\"t\":\"hello\",\"program\":\"tinkerholt\",\"version\":") +
           json_text(TINKERHOLT_VERSION) + ",\"protocol\":" + std::to_string(kFeedProtocol) +
           ",\"host\":" + json_text(host_name) + "}";
}

// Every C0 and C1 control character and DEL becomes a space. After max characters, "…" is added
// and the rest dropped; the result is trimmed last. With max 3, "abcd" gives "abc…", while "abc"
// gives "abc" because the loop ends before any fourth character is checked.
std::string shown_text(std::string_view raw, size_t max) {
    const std::string text = sys::lossy_utf8(raw);
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        const uint32_t c = sys::decode_utf8(text, i, len);
        if (count == max) {
            out += "…";
            break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += ' ';
        else
            out.append(text, i, len);
        i += len;
        ++count;
    }
    return std::string(sys::trim(out));
}

FeedReader::FeedReader(std::string host, HostsBudget* budget, RemoteAnswers answers)
    : m_host(std::move(host)),
      m_budget(budget),
      m_answers(answers),
      m_parser(std::make_unique<Parser>()),
      m_fleet(std::make_shared<const SharedFleet>()) {}

FeedReader::~FeedReader() = default;

FeedStep FeedReader::failed(Bilingual error) {
    FeedStep step;
    step.kind = FeedStep::Kind::Failed;
    step.error = std::move(error);
    return step;
}

// A line that does not start with '{' is counted as noise, plus one for its newline, and returns
// an empty step; past 64 KiB of noise the host is refused. The first line that does start with '{'
// must be the hello, or the host is refused at once.
FeedStep FeedReader::take_greeting(std::string_view line) {
    const std::string& h = m_host;
    auto not_a_feed = [&] {
        return failed(in_both([&] {
            return tr(h + " の応答が Tinkerholt のフィードではありません",
                      h + " did not answer as a Tinkerholt feed");
        }));
    };
    const std::string_view trimmed = sys::trim(line);
    if (trimmed.empty() || trimmed.front() != '{') {
        m_noise += line.size() + 1;
        if (m_noise > kMaxNoise) return not_a_feed();
        return {};
    }
    element doc;
    object obj;
    std::string_view t, version;
    int64_t protocol = 0;
    if (m_parser->parser.parse(line.data(), line.size(), true).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(obj) != simdjson::SUCCESS ||
        obj["t"].get_string().get(t) != simdjson::SUCCESS || t != "hello" ||
        obj["version"].get_string().get(version) != simdjson::SUCCESS ||
        obj["protocol"].get_int64().get(protocol) != simdjson::SUCCESS) {
        return not_a_feed();
    }
    m_version = shown_text(version, 40);
    const std::string& v = m_version;
    const std::string ours = TINKERHOLT_VERSION;
    const std::string first = kFeedFirstVersion;
    // Only an exactly equal protocol is accepted; an older or a newer one each fail with advice
    // about which side to update.
    if (protocol < kFeedProtocol) {
        return failed(in_both([&] {
            return tr(h + " の Tinkerholt は " + v + " です。" + first + " 以降が必要です",
                      h + " runs Tinkerholt " + v + "; it needs " + first + " or later");
        }));
    }
    if (protocol > kFeedProtocol) {
        return failed(in_both([&] {
            return tr(h + " の Tinkerholt " + v + " はこのマシンの " + ours +
                          " より新しいので、このマシンの Tinkerholt を更新してください",
                      h + " runs Tinkerholt " + v + ", newer than this machine's " + ours +
                          "; update Tinkerholt here");
        }));
    }
    m_greeted = true;
    FeedStep step;
    step.kind = FeedStep::Kind::Hello;
    return step;
}

// The fixed caps are checked before the shared room. Without a budget the room is SIZE_MAX on both
// counts, so the last two checks, which read m_budget, are reached only when there is one.
std::optional<Bilingual> FeedReader::over_limits(size_t sessions, size_t bytes,
                                                 const HostsBudget::Share& room) const {
    const std::string& h = m_host;
    if (sessions > kMaxHostSessions) {
        return in_both([&] {
            return tr(h + " から 20,000 件を超えるセッションが届きました",
                      h + " sent more than 20,000 sessions");
        });
    }
    if (bytes > kMaxHostBytes) {
        return in_both([&] {
            return tr(h + " から 64 MiB を超えるセッションが届きました",
                      h + " sent more than 64 MiB of sessions");
        });
    }
    if (sessions > room.sessions) {
        const std::string total = with_commas(m_budget->total().sessions);
        return in_both([&] {
            return tr(
                h + " を切断しました: すべてのホストを合わせたセッションが " + total +
                    " 件を超えます",
                h + " was cut off: the hosts together would have more than " + total + " sessions");
        });
    }
    if (bytes > room.bytes) {
        // Shifting by 20 gives whole MiB, rounded down.
        const std::string total = std::to_string(m_budget->total().bytes >> 20);
        return in_both([&] {
            return tr(h + " を切断しました: すべてのホストを合わせたセッションが " + total +
                          " MiB を超えます",
                      h + " was cut off: the hosts together would have more than " + total +
                          " MiB of sessions");
        });
    }
    return std::nullopt;
}

FeedStep FeedReader::take(std::string_view line) {
    if (!m_greeted) return take_greeting(line);
    const std::string& h = m_host;
    auto unreadable = [&] {
        return failed(in_both([&] {
            return tr(h + " から読めないメッセージが届きました",
                      h + " sent a message this program cannot read");
        }));
    };
    auto lost_place = [&] {
        return failed(in_both([&] {
            return tr(h + " のフィードが途中から食い違いました",
                      h + "'s feed lost its place in the list");
        }));
    };
    element doc;
    object obj;
    std::string_view t;
    if (m_parser->parser.parse(line.data(), line.size(), true).get(doc) != simdjson::SUCCESS) {
        return failed(in_both([&] {
            return tr(h + " から JSON でない行が届きました", h + " sent a line that is not JSON");
        }));
    }
    if (doc.get_object().get(obj) != simdjson::SUCCESS ||
        obj["t"].get_string().get(t) != simdjson::SUCCESS) {
        return unreadable();
    }

    // id, ok and value are all required. The value is re-serialized and parsed into nlohmann JSON
    // without exceptions; a discarded result counts as unreadable.
    if (t == "reply") {
        FeedStep step;
        step.kind = FeedStep::Kind::Reply;
        element value;
        int64_t id = 0;
        if (obj["id"].get_int64().get(id) != simdjson::SUCCESS ||
            obj["ok"].get_bool().get(step.ok) != simdjson::SUCCESS ||
            obj["value"].get(value) != simdjson::SUCCESS) {
            return unreadable();
        }
        step.id = id;
        step.value = nlohmann::json::parse(simdjson::minify(value), nullptr, false);
        if (step.value.is_discarded()) return unreadable();
        return step;
    }
    // Other kinds, and other events below, return an empty step and are passed over, so a newer
    // feed's extra messages do no harm.
    if (t != "event" && t != "again" && t != "patch") return {};  // a later kind of message

    std::string_view event;
    uint64_t seq = 0;
    if (obj["event"].get_string().get(event) != simdjson::SUCCESS ||
        obj["seq"].get_uint64().get(seq) != simdjson::SUCCESS) {
        return unreadable();
    }
    if (event != "fleet-update") return {};

    // "again" repeats the held list without a payload. It is valid only between lists and with the
    // held list's seq; its step has changed left false.
    if (t == "again") {
        if (m_building || !m_has_list || seq != m_seq) return lost_place();
        FeedStep step;
        step.kind = FeedStep::Kind::Fleet;
        return step;
    }

    bool more = false;
    // "more" is optional, but when present it must be a boolean.
    if (auto m = obj["more"]; m.error() == simdjson::SUCCESS && m.get_bool().get(more)) {
        return unreadable();
    }
    const bool patch = t == "patch";
    // A patch's first line must name the held list's seq as its base; every later line must repeat
    // the first line's kind and seq.
    if (m_building) {
        if (m_building->t != t || m_building->seq != seq) return lost_place();
    } else {
        if (patch) {
            uint64_t base = 0;
            if (obj["base"].get_uint64().get(base) != simdjson::SUCCESS) return unreadable();
            if (!m_has_list || base != m_seq) return lost_place();
        }
        m_building = std::make_unique<Building>();
        m_building->t = std::string(t);
        m_building->seq = seq;
        m_building->room =
            m_budget ? m_budget->room(m_host) : HostsBudget::Share{SIZE_MAX, SIZE_MAX};
    }
    simdjson::dom::array items;
    if (obj[patch ? "refs" : "payload"].get_array().get(items) != simdjson::SUCCESS) {
        return unreadable();
    }

    Building& b = *m_building;
    // Patch indices refer to this held list, not to the list being built.
    const SharedFleet& base = *m_fleet;
    auto add = [&](std::shared_ptr<const Session> s) {
        b.bytes += session_bytes(*s);
        b.items.push_back(std::move(s));
    };
    for (element item : items) {
        // An index n ≥ 0 copies base[n] and sets at; a negative n copies the −n elements right
        // after at. For example, refs [3, -2] take base[3], base[4] and base[5]. Since at lives in
        // Building, a run may continue an index given on an earlier line.
        if (patch && (item.type() == element_type::INT64 || item.type() == element_type::UINT64)) {
            int64_t n = 0;
            if (item.get_int64().get(n) != simdjson::SUCCESS) return lost_place();
            if (n >= 0) {
                if (static_cast<uint64_t>(n) >= base.size()) return lost_place();
                b.at = n;
                add(base[static_cast<size_t>(n)]);
            } else {
                // -n: the n elements after the last one named.
                const uint64_t count = static_cast<uint64_t>(-(n + 1)) + 1;
                if (b.at < 0 || count > base.size() - static_cast<uint64_t>(b.at) - 1)
                    return lost_place();
                // count alone is over the cap, so copying stops and the list is left to fail the
                // caps.
                if (count > kMaxHostSessions) break;  // refused below
                for (uint64_t k = 0; k < count; ++k) add(base[static_cast<size_t>(++b.at)]);
            }
        } else {
            // Anything else, including every payload item, is a full session, and its host is
            // always set to this feed's host whatever it sent.
            auto s = std::make_shared<Session>();
            std::string bad;
            if (!read_session(item, *s, bad, m_answers)) {
                return failed(in_both([&] {
                    return tr(h + " から不正なセッションが届きました（" + bad + "）",
                              h + " sent a session with a bad \"" + bad + "\"");
                }));
            }
            s->host = m_host;
            add(std::move(s));
        }
        // Stops reading as soon as a cap or the room is passed, so an oversized list fails without
        // being read to its end.
        if (b.items.size() > kMaxHostSessions || b.items.size() > b.room.sessions ||
            b.bytes > kMaxHostBytes || b.bytes > b.room.bytes)
            break;
    }
    if (auto over = over_limits(b.items.size(), b.bytes, b.room)) return failed(std::move(*over));
    // The list under construction is kept, and the next line with the same kind and seq continues
    // it.
    if (more) return {};
    // The room may have shrunk while the list came: what it holds is taken
    // only if it still fits.
    if (HostsBudget::Share room;
        m_budget && !m_budget->take(m_host, {b.items.size(), b.bytes}, room)) {
        return failed(*over_limits(b.items.size(), b.bytes, room));
    }
    // The finished list replaces the held one. Patched elements are the same shared sessions as
    // before, not copies.
    m_fleet = std::make_shared<const SharedFleet>(std::move(b.items));
    m_seq = seq;
    m_has_list = true;
    m_building.reset();
    FeedStep step;
    step.kind = FeedStep::Kind::Fleet;
    step.changed = true;
    return step;
}

}  // namespace tinkerholt::remote
