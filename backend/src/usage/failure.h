#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "usage/usage.h"

namespace tinkerholt::usage_failure {

// Why a usage fetch failed, as the page names it (Usage::error_code); each
// with the detail (Usage::error_detail) that its words take.
inline constexpr std::string_view kNoCredentials = "no_credentials";      // where it looked
inline constexpr std::string_view kCredentialsTool = "credentials_tool";  // the tool's error
inline constexpr std::string_view kBadCredentials = "bad_credentials";
inline constexpr std::string_view kNoToken = "no_token";
inline constexpr std::string_view kUnsafeOrigin = "unsafe_origin";  // the origin
inline constexpr std::string_view kTransport = "transport";         // the transport's error
inline constexpr std::string_view kTokenExpired = "token_expired";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kHttpStatus = "http_status";  // the status
inline constexpr std::string_view kBadAnswer = "bad_answer";    // the parser's error

// A failed fetch at `fetched_ms`: `text` to show as it stands (the page's
// fallback), and the code and detail the page builds its own words from.
Usage failed(uint64_t fetched_ms, std::string text, std::string_view code, std::string detail = {});

}  // namespace tinkerholt::usage_failure
