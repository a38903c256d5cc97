// Another machine's feed, line by line: anything at all, from a host that
// may be broken or hostile.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "remote/feed_protocol.h"

using namespace tinkerholt::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    FeedReader reader("devbox");
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

        const FeedStep step = reader.take(line);
        if (step.kind == FeedStep::Kind::Failed) {
            // A refusal always says why, and the connection ends there.
            check(!step.error.en.empty() && !step.error.ja.empty());
            return 0;
        }
        check(step.kind != FeedStep::Kind::Fleet || reader.greeted());
        if (const auto& fleet = reader.fleet()) {
            check(fleet->size() <= kMaxHostSessions);
            for (const auto& s : *fleet) check(s && s->host == "devbox");
        }
    }
    return 0;
}
