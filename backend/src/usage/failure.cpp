#include "usage/failure.h"

namespace tinkerholt::usage_failure {

Usage failed(uint64_t fetched_ms, std::string text, std::string_view code, std::string detail) {
    Usage u;
    u.fetched_ms = fetched_ms;
    u.error = std::move(text);
    u.error_code = std::string(code);
    u.error_detail = std::move(detail);
    return u;
}

}  // namespace tinkerholt::usage_failure
