#include "sys/process.h"
#include "usage/failure.h"
#include "usage/token_source.h"

namespace tinkerholt {
namespace {

class KeychainTokenSource final : public TokenSource {
public:
    TokenResult access_token() const override {
        sys::RunResult run = sys::run_process(
            {"security", {"find-generic-password", "-s", "Claude Code-credentials", "-w"}, {}, {}});
        if (!run.started) {
            TokenResult r;
            r.error = "security 実行失敗: " + run.start_error;
            r.code = usage_failure::kCredentialsTool;
            r.detail = "security: " + run.start_error;
            return r;
        }
        sys::Secret document(std::move(run.out));
        log_credentials_read(run.success(), document.value().size(), run.err);
        if (!run.success()) {
            TokenResult r;
            r.error = no_credentials_text();
            r.code = usage_failure::kNoCredentials;
            r.detail = "Keychain";
            return r;
        }
        return token_from_document(document.view());
    }
};

}  // namespace

std::unique_ptr<TokenSource> make_keychain_token_source() {
    return std::make_unique<KeychainTokenSource>();
}

}  // namespace tinkerholt
