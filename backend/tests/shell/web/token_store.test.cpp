/*
 * Checks that kept_token creates a 64-character token in a private folder and file, gives back the
 * same token on later calls with Keep and a new one with Renew, and either refuses or replaces a
 * stored token depending on what stands at its path. Each case works in its own TempDir. It first
 * lets kept_token create the token, then alters the file or folder, then calls again and compares
 * the result or the exact error text.
 */
#include "shell/web/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tinkerholt::web {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Returns the permission bits only: 07777 drops the file type. lstat makes a symbolic link report
// its own mode rather than its target's, and a failed lstat leaves the zeroed struct, giving 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(TokenStore, KeptAcrossStartsUntilRenewed) {
    TempDir tmp;
    // Two levels below the temp folder, so the first call must also create the missing parent
    // folders.
    const fs::path dir = tmp.path() / "state" / "tinkerholt";
    auto first = kept_token(dir, TokenRenewal::Keep);
    ASSERT_TRUE(first) << first.error();
    // The file must hold exactly the token followed by one line feed.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(token_path(dir)), 0600u);
    EXPECT_EQ(test::file_text(token_path(dir)), *first + "\n");

    auto again = kept_token(dir, TokenRenewal::Keep);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);

    // Renew must replace the token even though a valid one is stored, and a later Keep then
    // returns the renewed one.
    auto renewed = kept_token(dir, TokenRenewal::Renew);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(*renewed, *first);
    EXPECT_EQ(*kept_token(dir, TokenRenewal::Keep), *renewed);
    EXPECT_EQ(mode_of(token_path(dir)), 0600u);
}

TEST(TokenStore, RefusesWhatOthersMayReadOrThatIsNotAFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> make;
        const char* why;  // in the reason; empty: a token, replaced when not one
    } cases[] = {
        {"readable by others", [](const fs::path& dir) { ::chmod(token_path(dir).c_str(), 0644); },
         "other users may read or write it (mode 0644)"},
        {"a link to elsewhere",
         [](const fs::path& dir) {
             fs::remove(token_path(dir));
             fs::create_symlink(dir / "elsewhere", token_path(dir));
         },
         "it is a symbolic link"},
        {"a folder in its place",
         [](const fs::path& dir) {
             fs::remove(token_path(dir));
             fs::create_directory(token_path(dir));
         },
         "it is not a regular file"},
        // Ours, private, but not a token: a fresh one replaces it.
        {"too short", [](const fs::path& dir) { std::ofstream(token_path(dir)) << "short\n"; }, ""},
        {"empty", [](const fs::path& dir) { std::ofstream(token_path(dir)); }, ""},
    };
    // Each case gets a fresh folder, so one case's damage cannot leak into the next.
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path dir = tmp.path() / "tinkerholt";
        ASSERT_TRUE(kept_token(dir, TokenRenewal::Keep));
        c.make(dir);
        auto got = kept_token(dir, TokenRenewal::Keep);
        // A non-empty why means the call must fail with the token path, a colon and that reason.
        // An empty one means the bad content is overwritten by a fresh 64-character token.
        if (*c.why) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), token_path(dir).string() + ": " + c.why) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(got->size(), 64u) << c.what;
            EXPECT_EQ(test::file_text(token_path(dir)), *got + "\n") << c.what;
        }
    }

    // A new token replaces a file others could read with a private one.
    TempDir tmp;
    const fs::path dir = tmp.path() / "tinkerholt";
    ASSERT_TRUE(kept_token(dir, TokenRenewal::Keep));
    ::chmod(token_path(dir).c_str(), 0644);
    // Renew rewrites the file with mode 0600 even where Keep would refuse the 0644 file.
    ASSERT_TRUE(kept_token(dir, TokenRenewal::Renew));
    EXPECT_EQ(mode_of(token_path(dir)), 0600u);

    // The folder itself: a link is not ours to use.
    fs::create_directory(tmp.path() / "real");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
    // Here the state folder itself is the link, so the error names the folder path rather than the
    // token file.
    auto linked = kept_token(tmp.path() / "link", TokenRenewal::Keep);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), (tmp.path() / "link").string() + ": it is a symbolic link");
}

}  // namespace
}  // namespace tinkerholt::web
