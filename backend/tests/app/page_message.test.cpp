#include "app/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

using namespace tinkerholt;

namespace {

enum class Kind { Call, Signal, Refusal, Drop };

Kind kind_of(const PageMessage& m) { return static_cast<Kind>(m.index()); }

}  // namespace

TEST(PageMessage, ClassifiesEveryShapeOfInput) {
    struct Case {
        std::string text;
        Kind kind;
        const char* why;
    } cases[] = {
        {R"({"id":1,"cmd":"refresh","args":{}})", Kind::Call, "the ordinary call"},
        {R"({"id":2,"cmd":"refresh"})", Kind::Call, "args may be left out"},
        {R"({"type":"ready"})", Kind::Signal, "bridge.js announcing itself"},
        {"", Kind::Drop, "empty text must not crash the parser"},
        {"not json", Kind::Drop, "plain text"},
        {R"({"id":1,"cmd":"refresh")", Kind::Drop, "truncated JSON"},
        {"[1,2]", Kind::Drop, "JSON but not an object"},
        {"null", Kind::Drop, "JSON null"},
        {R"({"cmd":"refresh","args":{}})", Kind::Drop, "no id: nobody to answer"},
        {R"({"id":"7","cmd":"refresh"})", Kind::Drop, "id as text is not one of ours"},
        {R"({"id":1.5,"cmd":"refresh"})", Kind::Drop, "fractional id"},
        {R"({"type":5})", Kind::Drop, "signal type that is not a string"},
        {R"({"id":3})", Kind::Refusal, "names no command"},
        {R"({"id":3,"cmd":42})", Kind::Refusal, "command name not a string"},
        {R"({"id":3,"cmd":null})", Kind::Refusal, "command name null"},
        {R"({"id":4,"cmd":"set_lang","args":"ja"})", Kind::Refusal, "args as text"},
        {R"({"id":4,"cmd":"set_lang","args":["ja"]})", Kind::Refusal, "args as array"},
        {R"({"id":4,"cmd":"set_lang","args":null})", Kind::Refusal, "args null"},
        {"{\"id\":5,\"cmd\":\"x\xff\"}", Kind::Drop, "invalid UTF-8 never reaches a reply"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(parse_page_message(c.text)), c.kind) << c.why << ": " << c.text;
    }
}

TEST(PageMessage, CallCarriesIdNameAndArguments) {
    auto m = parse_page_message(R"({"id":9,"cmd":"set_lang","args":{"lang":"ja"}})");
    auto* call = std::get_if<PageCall>(&m);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, 9);
    EXPECT_EQ(call->cmd, "set_lang");
    EXPECT_EQ(call->args, nlohmann::json({{"lang", "ja"}}));

    auto bare = std::get<PageCall>(parse_page_message(R"({"id":10,"cmd":"refresh"})"));
    EXPECT_TRUE(bare.args.is_object());
    EXPECT_TRUE(bare.args.empty());
}

TEST(PageMessage, RefusalAnswersTheCallerWithAReason) {
    auto r = std::get<PageRefusal>(parse_page_message(R"({"id":12,"cmd":"set_lang","args":1})"));
    EXPECT_EQ(r.id, 12);
    EXPECT_NE(r.error.find("set_lang"), std::string::npos);
    EXPECT_NE(r.error.find("args"), std::string::npos);
}

TEST(PageMessage, OversizedMessageIsDroppedEvenWhenWellFormed) {
    std::string big = R"({"id":1,"cmd":"set_lang","args":{"lang":")";
    big += std::string(kMaxPageMessageBytes, 'a');
    big += R"("}})";
    EXPECT_EQ(kind_of(parse_page_message(big)), Kind::Drop);

    // Just under the limit still goes through.
    std::string fits = R"({"id":1,"cmd":"set_lang","args":{"lang":")";
    fits += std::string(kMaxPageMessageBytes - fits.size() - 3, 'a');
    fits += R"("}})";
    ASSERT_EQ(fits.size(), kMaxPageMessageBytes);
    EXPECT_EQ(kind_of(parse_page_message(fits)), Kind::Call);
}

TEST(PageMessage, SignalKeepsItsText) {
    auto s = std::get<PageSignal>(parse_page_message(R"({"type":"note","text":"hi"})"));
    EXPECT_EQ(s.type, "note");
    EXPECT_EQ(s.text, "hi");
}
