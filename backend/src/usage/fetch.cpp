#include "usage/fetch.h"

#include "sys/clock.h"
#include "sys/http.h"
#include "sys/setting.h"
#include "sys/text.h"
#include "usage/diag.h"
#include "usage/failure.h"
#include "usage/worker.h"

namespace tinkerholt {
namespace {

using usage_failure::failed;

// The bearer token may travel in the clear only to this machine itself.
bool origin_is_safe(std::string_view origin) {
    if (origin.rfind("https://", 0) == 0) return true;
    for (std::string_view local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (origin.rfind(local, 0) == 0) {
            std::string_view rest = origin.substr(local.size());
            if (!rest.empty() && rest.front() == ':') {
                // Only a port may follow; "127.0.0.1:80@host" names another host.
                rest.remove_prefix(1);
                while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
                    rest.remove_prefix(1);
                }
            }
            if (rest.empty() || rest.front() == '/') return true;
        }
    }
    return false;
}

std::string body_for_log(const std::string& body, size_t chars) {
    std::string text = sys::lossy_utf8(body);
    return escape_for_log(sys::utf8_prefix(text, chars));
}

}  // namespace

std::string usage_origin() {
    return sys::setting("TINKERHOLT_USAGE_ORIGIN", TINKERHOLT_USAGE_ORIGIN);
}

Usage fetch_usage_api(const TokenSource& tokens, const UsageFetchOptions& options) {
    const uint64_t fetched_ms = sys::now_ms();

    const std::string origin(sys::trim_trailing_slashes(options.origin));
    if (!origin_is_safe(origin)) {
        std::string error = "usage service origin must use https: " + origin;
        usage_log("usage transport error: " + escape_for_log(error));
        return failed(fetched_ms, "取得失敗: " + error, usage_failure::kUnsafeOrigin, origin);
    }

    TokenResult token = tokens.access_token();
    if (token.token.empty())
        return failed(fetched_ms, std::move(token.error), token.code, std::move(token.detail));

    sys::HttpRequest request;
    request.url = origin + "/api/oauth/usage";
    request.timeout = options.timeout;
    // Built in place so that the only copy of the token is wiped below.
    request.headers.reserve(4);
    std::string& authorization = request.headers.emplace_back("Authorization", "").second;
    authorization.reserve(7 + token.token.value().size());
    authorization = "Bearer ";
    authorization += token.token.value();
    token.token.clear();
    request.headers.emplace_back("anthropic-beta", "oauth-2025-04-20");
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    request.headers.emplace_back("User-Agent", "tinkerholt");
    auto got = sys::http_get(request);
    // What the answer says may reach a diagnostic line: never the token.
    const std::string_view sent = std::string_view(authorization).substr(7);
    std::string error = got.error();
    redact_secret(error, sent);
    if (got) redact_secret(got->body, sent);
    sys::wipe(request.headers.front().second);
    if (!got) {
        usage_log("usage transport error: " + escape_for_log(error));
        return failed(fetched_ms, "取得失敗: " + error, usage_failure::kTransport, error);
    }
    sys::HttpAnswer& answer = *got;
    if (answer.status == 401) {
        return failed(fetched_ms,
                      "トークン期限切れ（Claude Code を一度操作すると自動更新されます）",
                      usage_failure::kTokenExpired);
    }
    if (answer.status == 429) {
        usage_log("usage HTTP 429; body: " + body_for_log(answer.body, 200));
        Usage u =
            failed(fetched_ms, "使用量サーバが混雑中（少し後に自動再取得）", usage_failure::kBusy);
        u.rate_limited = true;
        u.retry_after_s = answer.retry_after_s;
        return u;
    }
    if (answer.status >= 400) {
        std::string status = std::to_string(answer.status);
        usage_log("usage HTTP " + status + "; body: " + body_for_log(answer.body, 300));
        return failed(fetched_ms, "使用量エンドポイントが " + status + " を返しました",
                      usage_failure::kHttpStatus, status);
    }

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception& e) {
        return failed(fetched_ms, std::string("応答の解析に失敗: ") + e.what(),
                      usage_failure::kBadAnswer, e.what());
    }
    usage_log("usage OK; top-level keys: " + keys_for_log(doc));
    Usage u;
    u.ok = true;
    u.fetched_ms = fetched_ms;
    fill_windows(u, doc);
    return u;
}

Usage fetch_usage_api() {
    auto tokens = make_default_token_source();
    return fetch_usage_api(*tokens, UsageFetchOptions{usage_origin()});
}

std::optional<Usage> refresh_usage(const UsageSources& sources) {
    const uint64_t now = sys::now_ms();
    if (sources.status_line) {
        if (auto told = usage_from_status_line(sources.status_line(), now)) return told;
    }
    if (auto cached = read_usage_cache()) return *std::move(cached);
    ServiceGate& gate = usage_service_gate();
    if (!gate.try_begin(now)) return gate.last();
    Usage result = fetch_usage_api();
    gate.finish(result, sys::now_ms());
    return result;
}

}  // namespace tinkerholt
