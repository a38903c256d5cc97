#include "app/event_channel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace tinkerholt;
using nlohmann::json;

namespace {

// What the receiver is sent, one message per take(), as the page reads it.
std::vector<json> drain(EventChannel& channel) {
    std::vector<json> out;
    while (auto d = channel.take()) out.push_back(json::parse(message_text(*d)));
    return out;
}

PublishedPtr fleet(const std::string& payload) { return publish_event("fleet-update", payload); }

}  // namespace

TEST(EventChannel, AChangedListGoesAsAPatchAndAnUnchangedOneIsOnlyNamed) {
    EventChannel channel;
    auto first = fleet(R"([{"id":"a"},{"id":"b"}])");
    channel.put(first);
    auto sent = drain(channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "event");
    EXPECT_EQ(sent[0]["seq"], first->seq);
    EXPECT_EQ(sent[0]["payload"], json::parse(first->payload));

    // The same bytes published again (a quiet fleet): named under the number
    // the receiver has.
    auto again = fleet(first->payload);
    EXPECT_EQ(again, first);  // the same event, not read through again
    channel.put(again);
    sent = drain(channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"t", "again"}, {"event", "fleet-update"}, {"seq", first->seq}}));

    // One element changed: the others go as their index in what it has.
    auto second = fleet(R"([{"id":"b"},{"id":"c"},{"id":"a"}])");
    channel.put(second);
    sent = drain(channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "patch");
    EXPECT_EQ(sent[0]["base"], first->seq);
    EXPECT_EQ(sent[0]["seq"], second->seq);
    EXPECT_EQ(sent[0]["refs"], json::parse(R"([1,{"id":"c"},0])"));
}

// A receiver away for a while gets only the newest of each kind, in the order
// the kinds first waited; a new or reloaded receiver, or one that lost one
// event, gets the newest whole.
TEST(EventChannel, NewestOfEachKindAndWholeAgainAfterForgetting) {
    EventChannel channel;
    channel.put(fleet("[1]"));
    channel.put(publish_event("usage-update", R"({"u":1})"));
    auto newest = fleet(R"([{"id":"z"}])");
    channel.put(newest);
    auto sent = drain(channel);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["event"], "fleet-update");
    EXPECT_EQ(sent[0]["payload"], json::parse(newest->payload));
    EXPECT_EQ(sent[1]["event"], "usage-update");
    EXPECT_FALSE(channel.pending());

    // Reconnected from scratch: everything kept goes again, whole.
    channel.forget();
    sent = drain(channel);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) EXPECT_EQ(m["t"], "event");

    // The receiver missed a patch and asked for the fleet again: no repeat or
    // patch against what it does not have, the whole list.
    channel.put(fleet(R"([{"id":"z"},{"id":"y"}])"));
    channel.forget("fleet-update");
    sent = drain(channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "event");
    EXPECT_EQ(sent[0]["payload"].size(), 2u);
}

TEST(EventChannel, NewsThatIsNotKeptQueuesAndIsNotRepeated) {
    EventChannel channel;
    channel.put(publish_event("notification", R"({"id":"1"})", false));
    channel.put(publish_event("notification", R"({"id":"2"})", false));
    auto sent = drain(channel);
    ASSERT_EQ(sent.size(), 2u);  // two agents waiting at once: both told
    EXPECT_EQ(sent[1]["payload"]["id"], "2");
    channel.forget();
    EXPECT_FALSE(channel.pending());  // a reloaded page is not told again

    // A receiver that is away long keeps a bounded number.
    for (int i = 0; i < 500; ++i)
        channel.put(publish_event("notification", "{\"n\":" + std::to_string(i) + "}", false));
    sent = drain(channel);
    EXPECT_LE(sent.size(), 64u);
    EXPECT_EQ(sent.back()["payload"]["n"], 499);
}

TEST(EventChannel, WhatIsNotOneJsonValueIsNeverPublished) {
    EXPECT_EQ(publish_event("fleet-update", "[1]; alert(1)"), nullptr);
    EXPECT_EQ(publish_event("fleet-update", ""), nullptr);
    // A payload that is not an array is never patched, only named or sent.
    EventChannel channel;
    channel.put(publish_event("usage-update", R"({"a":1})"));
    channel.put(publish_event("usage-update", R"({"a":2})"));
    auto sent = drain(channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["payload"]["a"], 2);
    channel.put(publish_event("usage-update", R"({"a":3})"));
    EXPECT_EQ(drain(channel)[0]["t"], "event");
}

// 20,000 sessions with one change: a few dozen bytes go, not megabytes.
TEST(EventChannel, ALargeFleetWithOneChangeCostsOnlyThatChange) {
    std::string before = "[", after = "[";
    for (int i = 0; i < 20000; ++i) {
        std::string s = R"({"session_id":"s)" + std::to_string(i) + R"(","state":"idle"})";
        before += (i ? "," : "") + s;
        after += (i ? "," : "") + (i == 7 ? R"({"session_id":"s7","state":"working"})" : s);
    }
    before += "]";
    after += "]";
    EventChannel channel;
    channel.put(fleet(before));
    drain(channel);
    channel.put(fleet(after));
    auto d = channel.take();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, Delivery::Kind::Patch);
    const std::string text = message_text(*d);
    EXPECT_LT(text.size(), 200u) << text;
    EXPECT_GT(after.size(), 700'000u);
}
