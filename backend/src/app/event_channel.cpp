#include "app/event_channel.h"

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tinkerholt {

namespace {

// Notifications waiting for a receiver that is away: beyond this the oldest
// give way; nobody reads a hundred of them.
constexpr size_t kMaxQueuedOnce = 64;

std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

}  // namespace

std::optional<std::string> Published::patch_from(const Published& base) const {
    if (!spans || !base.spans) return std::nullopt;
    std::lock_guard lock(m_mutex);
    auto found = m_patches.find(base.seq);
    if (found != m_patches.end()) return found->second;
    auto patch = json_array_patch(base.payload, *base.spans, payload, *spans);
    if (patch && patch->size() >= payload.size()) patch.reset();
    // Receivers all have one of the last few payloads; older bases are not
    // asked for again.
    if (m_patches.size() >= 4) m_patches.erase(m_patches.begin());
    m_patches.emplace(base.seq, patch);
    return patch;
}

PublishedPtr publish_event(std::string name, std::string payload, bool keep) {
    static std::atomic<uint64_t> next_seq{1};
    // A quiet fleet is published again every second, unchanged: the same
    // bytes are the same event, not read through again (with thousands of
    // sessions, checking and splitting them was most of what an idle back
    // end did), and receivers tell the repeat by the object alone.
    static std::mutex last_mutex;
    static std::map<std::string, std::weak_ptr<const Published>, std::less<>> last;
    if (keep) {
        std::lock_guard lock(last_mutex);
        auto it = last.find(name);
        if (it != last.end()) {
            if (auto was = it->second.lock(); was && was->payload == payload) return was;
        }
    }
    if (!is_json_payload(payload)) return nullptr;
    auto event = std::make_shared<Published>();
    event->name = std::move(name);
    event->spans = json_array_elements(payload);
    event->payload = std::move(payload);
    event->seq = next_seq++;
    event->keep = keep;
    if (keep) {
        std::lock_guard lock(last_mutex);
        last[event->name] = event;
    }
    return event;
}

std::string message_text(const Delivery& d) {
    const Published& e = *d.event;
    std::string head = "{\"t\":\"";
    switch (d.kind) {
        case Delivery::Kind::Whole:
            head += "event";
            break;
        case Delivery::Kind::Again:
            head += "again";
            break;
        case Delivery::Kind::Patch:
            head += "patch";
            break;
    }
    const uint64_t seq = d.kind == Delivery::Kind::Again ? d.base : e.seq;
    head += "\",\"event\":" + json_string(e.name) + ",\"seq\":" + std::to_string(seq);
    switch (d.kind) {
        case Delivery::Kind::Whole: {
            std::string out;
            out.reserve(head.size() + e.payload.size() + 16);
            out += head;
            out += ",\"payload\":";
            out += e.payload;
            out += '}';
            return out;
        }
        case Delivery::Kind::Again:
            return head + "}";
        case Delivery::Kind::Patch:
            return head + ",\"base\":" + std::to_string(d.base) + ",\"refs\":" + d.refs + "}";
    }
    return head + "}";
}

void EventChannel::queue_kind(const std::string& name, Kind& kind) {
    if (kind.queued) return;
    kind.queued = true;
    m_queue.push_back({name, nullptr});
}

void EventChannel::put(PublishedPtr event) {
    if (!event) return;
    if (!event->keep) {
        m_queue.push_back({{}, std::move(event)});
        if (++m_once_count > kMaxQueuedOnce) {
            for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
                if (it->once) {
                    m_queue.erase(it);
                    --m_once_count;
                    break;
                }
            }
        }
        return;
    }
    Kind& kind = m_kinds[event->name];
    kind.latest = std::move(event);
    queue_kind(kind.latest->name, kind);
}

std::optional<Delivery> EventChannel::take() {
    while (!m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        if (entry.once) {
            --m_once_count;
            return Delivery{Delivery::Kind::Whole, std::move(entry.once), 0, {}};
        }
        auto it = m_kinds.find(entry.name);
        if (it == m_kinds.end() || !it->second.latest) continue;
        Kind& kind = it->second;
        kind.queued = false;
        Delivery d{Delivery::Kind::Whole, kind.latest, 0, {}};
        if (kind.had && (kind.had == kind.latest || kind.had->payload == kind.latest->payload)) {
            // The same state again (a quiet fleet, every second): the receiver
            // keeps the one it has, under its number.
            d.kind = Delivery::Kind::Again;
            d.base = kind.had->seq;
            return d;
        }
        if (kind.had) {
            if (auto refs = kind.latest->patch_from(*kind.had)) {
                d.kind = Delivery::Kind::Patch;
                d.base = kind.had->seq;
                d.refs = std::move(*refs);
            }
        }
        kind.had = kind.latest;
        return d;
    }
    return std::nullopt;
}

void EventChannel::forget() {
    for (auto& [name, kind] : m_kinds) {
        kind.had.reset();
        if (kind.latest) queue_kind(name, kind);
    }
}

void EventChannel::forget(std::string_view name) {
    auto it = m_kinds.find(name);
    if (it == m_kinds.end()) return;
    it->second.had.reset();
    if (it->second.latest) queue_kind(it->first, it->second);
}

}  // namespace tinkerholt
