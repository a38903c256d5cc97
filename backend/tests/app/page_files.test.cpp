#include "app/page_files.h"

#include <gtest/gtest.h>

#include <string>

using namespace tinkerholt;

// The page built into the program carries the same policy that both front
// ends send with every file, so the two can never drift apart.
TEST(PageFiles, TheEmbeddedPageCarriesThePolicyTheFrontEndsSend) {
    PageFiles pages;
    auto index = pages.find("/");
    ASSERT_TRUE(index);
    const std::string meta = std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                             kPagePolicy + "\">";
    EXPECT_NE(std::string(index->data).find(meta), std::string::npos);
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    // The bridge is two scripts: the core first, then its transport.
    const std::string html(index->data);
    const auto core = html.find("<script src=\"bridge-core.js\">");
    const auto transport = html.find("<script src=\"bridge.js\">");
    ASSERT_NE(core, std::string::npos);
    ASSERT_NE(transport, std::string::npos);
    EXPECT_LT(core, transport);
}
