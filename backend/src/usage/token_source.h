#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sys/secret.h"

namespace tinkerholt {

// The access token for one request, or the text to show when there is none.
struct TokenResult {
    sys::Secret token;  // not empty on success
    std::string error;  // set when token is empty
    // The failure for the page to word (usage/failure.h), with its detail.
    std::string code;
    std::string detail;
};

// Where Claude Code's sign-in is read from. Each call reads afresh; nothing
// is kept between calls.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    virtual TokenResult access_token() const = 0;
};

// The macOS keychain through `security find-generic-password`.
std::unique_ptr<TokenSource> make_keychain_token_source();

// The same JSON document kept in a file (Claude Code on Linux). A file that
// others may read is still used, with one warning per process on stderr.
std::unique_ptr<TokenSource> make_file_token_source(std::filesystem::path path);
void reset_mode_warning_for_testing();

// The source this platform's Claude Code uses.
std::unique_ptr<TokenSource> make_default_token_source();

// The text for a missing sign-in, in the current language: naming the
// keychain, or the credentials file Claude Code keeps on Linux.
std::string no_credentials_text();
std::string no_credentials_file_text();

// Writes the keychain diagnostic line: whether the read succeeded, the
// document's length in bytes and the tool's trimmed standard error.
void log_credentials_read(bool ok, size_t bytes, std::string_view err);

// The token in a credentials document: "claudeAiOauth" -> "accessToken" when
// that key exists, else the top-level "accessToken"; it must be a non-empty
// string. Logs the document's top-level key names (never values) on a line
// that starts with `source` ("keychain", "credentials").
TokenResult token_from_document(std::string_view document, std::string_view source = "keychain");

}  // namespace tinkerholt
