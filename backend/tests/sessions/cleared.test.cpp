// The transcripts a refresh cleared: how many are remembered.
#include "sessions/cleared.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

namespace fs = std::filesystem;

// Never more than the cap: the ones cleared longest ago make room, and the
// file written stays as small as that.
TEST(ClearedTranscripts, KeepsTheNewestClearedUpToItsCap) {
    test::TempDir dir;
    Store store;
    const fs::path kept = dir.path() / "state" / "cleared.json";
    ClearedTranscripts cleared(kept);
    std::vector<fs::path> first, last;
    for (size_t i = 0; i < ClearedTranscripts::kMaxEntries; ++i)
        first.push_back(dir.write("p/" + std::to_string(i) + ".jsonl", "{}\n"));
    for (size_t i = 0; i < 5; ++i)
        last.push_back(dir.write("p/new" + std::to_string(i) + ".jsonl", "{}\n"));
    cleared.remember(store, first, 1'000);
    cleared.remember(store, last, 2'000);
    EXPECT_EQ(cleared.size(), ClearedTranscripts::kMaxEntries);

    ClearedTranscripts again(kept);
    EXPECT_EQ(again.size(), ClearedTranscripts::kMaxEntries);
    struct stat st {};
    for (const auto& p : last) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_TRUE(again.holds(p, st)) << p;
    }
    size_t held = 0;
    for (const auto& p : first) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        held += again.holds(p, st);
    }
    EXPECT_EQ(held, ClearedTranscripts::kMaxEntries - last.size());
}

}  // namespace
}  // namespace tinkerholt
