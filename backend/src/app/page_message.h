#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "ports/bridge.h"

namespace tinkerholt {

// Larger messages are dropped unread: no page call needs anything near this,
// and parsing them would stall the UI thread.
inline constexpr size_t kMaxPageMessageBytes = 1 << 20;

// A well-formed command call. `id` is the page's call number, echoed in the
// reply; `args` is always an object.
struct PageCall {
    long long id = 0;
    std::string cmd;
    nlohmann::json args;
};

// A note from bridge.js about the page itself ("ready", and test-only kinds),
// with its optional text.
struct PageSignal {
    std::string type;
    std::string text;
};

// A call that can be answered but must not run: reject `id` with `error`.
struct PageRefusal {
    long long id = 0;
    std::string error;
};

// Nothing to do and nobody to answer (not JSON, no usable id, too large).
struct PageDrop {
    std::string reason;
};

using PageMessage = std::variant<PageCall, PageSignal, PageRefusal, PageDrop>;

// Classifies one raw message posted by the page. Never throws; any input
// gives exactly one of the four outcomes.
PageMessage parse_page_message(std::string_view text);

// Gives the call its `from` argument, where it came from as the front end
// knows it ("window", "browser"), over anything the page put there:
// commands that record who asked trust only this.
void set_call_source(PageCall& call, std::string_view source);

// The answer to call `id` as the page's bridge reads it:
// {"t":"reply","id":N,"ok":BOOL,"value":VALUE}, invalid UTF-8 replaced.
std::string reply_text(long long id, const CommandResult& result);

// The far end of a front end's page messages: the desktop window's page, a
// browser tab, another machine's feed. The front end says how its calls are
// answered and what becomes of the messages that are not calls.
class PageCaller {
public:
    virtual ~PageCaller() = default;

    // Who calls: the page, or another machine.
    virtual Caller caller() const { return Caller::Page; }
    // Where the calls come from as the front end knows it ("window",
    // "browser"), given to them as their `from` argument over anything the
    // page put there; "" leaves the arguments as they came.
    virtual std::string_view source() const { return ""; }
    // The language a call's texts are in.
    virtual Lang lang(const PageCall& call) const = 0;

    enum class Admit { Now, Taken };
    // Whether a call runs now, or the front end has taken it: kept to run
    // later with run_page_call, or answered already (refused).
    virtual Admit admit(PageCall&) { return Admit::Now; }
    // How call `call` is answered: a reply that may be copied and called
    // once, from any thread, also after this caller has gone.
    virtual CommandReply reply_to(const PageCall& call) = 0;
    // A call that no command of its name is offered for.
    virtual void unknown(const PageCall& call) {
        reply_to(call)(CommandResult::reject("unknown command: " + call.cmd));
    }
    // A call that cannot be run, answered as the page's bridge reads it.
    virtual void refused(const PageRefusal& refusal) {
        reply_to(PageCall{refusal.id, "", {}})(CommandResult::reject(refusal.error));
    }
    // The caller reads `lang` from now on (its set_lang was answered).
    virtual void choose_lang(Lang) {}
    // A note about the page itself, and a message there is nothing to do
    // with.
    virtual void signal(const PageSignal&) {}
    virtual void dropped(const PageDrop&) {}
};

// Reads one message from `caller`'s end and acts on it: a call runs through
// `bridge` (none yet: as an unknown command) and is answered through
// `caller`; anything else goes to the caller as what it is. The one way in
// for the page's messages, whatever carries them.
void take_page_message(std::string_view text, const Bridge* bridge, PageCaller& caller);

// Runs one call as take_page_message does, after the caller admitted it (a
// call kept for later).
void run_page_call(const PageCall& call, const Bridge* bridge, PageCaller& caller);

}  // namespace tinkerholt
