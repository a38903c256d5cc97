#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/payload.h"

namespace tinkerholt {

// One event as published, shared by every receiver it goes to.
struct Published {
    std::string name;
    std::string payload;             // one JSON value
    std::optional<JsonSpans> spans;  // its elements, when it is an array
    uint64_t seq = 0;                // unique in the process
    // Every event that carries a whole state (the fleet, the usage) is kept:
    // a receiver that comes later or lost it gets the newest again. One that
    // is news only once (a notification) is not.
    bool keep = true;

    // The patch that turns `base` into this payload (see json_array_patch),
    // made once for all the receivers that have `base`; nullopt when there
    // is none or it would be no smaller. Any thread.
    std::optional<std::string> patch_from(const Published& base) const;

private:
    mutable std::mutex m_mutex;
    mutable std::map<uint64_t, std::optional<std::string>> m_patches;  // by base seq
};
using PublishedPtr = std::shared_ptr<const Published>;

// A published event; nullptr when `payload` is not one JSON value, which
// could not be spliced into a message. Any thread; it reads the whole payload
// once, so call it off the UI thread where the payload is large.
PublishedPtr publish_event(std::string name, std::string payload, bool keep = true);

// What goes to one receiver: a whole payload, a repeat of the one it has, or
// a patch against the one it has.
struct Delivery {
    enum class Kind { Whole, Again, Patch };
    Kind kind = Kind::Whole;
    PublishedPtr event;
    uint64_t base = 0;  // Again, Patch: the seq of the payload the receiver has
    std::string refs;   // Patch: the patch
};

// The message text the page's bridge reads:
//   {"t":"event","event":NAME,"seq":N,"payload":VALUE}
//   {"t":"again","event":NAME,"seq":BASE}
//   {"t":"patch","event":NAME,"seq":N,"base":B,"refs":[...]}
// A receiver that does not have `base` asks for the event again (resync).
std::string message_text(const Delivery& delivery);

// The events on their way to one receiver (the page in the window, one
// browser tab): the newest of each kind, sent as little as the receiver
// needs given what it has. Not thread-safe: one thread (the UI thread) owns
// each channel.
class EventChannel {
public:
    // The newest event of its kind; it replaces one of that kind not taken
    // yet. Events that are not kept queue up (up to a bound) instead.
    void put(PublishedPtr event);

    bool pending() const { return !m_queue.empty(); }

    // The next delivery, in the order the kinds were put; the receiver has it
    // from then on.
    std::optional<Delivery> take();

    // The receiver lost what it had (a reload), or one event of it (it asked
    // for `name` again): the newest kept event goes again, whole.
    void forget();
    void forget(std::string_view name);

private:
    struct Kind {
        PublishedPtr latest;  // kept events only
        PublishedPtr had;     // what the receiver has
        bool queued = false;
    };
    struct Entry {
        std::string name;   // a kept kind, or
        PublishedPtr once;  // an event that is not kept
    };
    void queue_kind(const std::string& name, Kind& kind);

    std::map<std::string, Kind, std::less<>> m_kinds;
    std::deque<Entry> m_queue;
    size_t m_once_count = 0;
};

}  // namespace tinkerholt
