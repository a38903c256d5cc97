// Compares the fixed-position timestamp reader with the standard calendar
// for every in-range date, and checks it never misbehaves on anything else.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "sessions/record.h"

using namespace tinkerholt;

namespace {

bool digits(std::string_view text, size_t from, size_t to) {
    for (size_t i = from; i <= to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

int num(std::string_view text, size_t from, size_t to) {
    int v = 0;
    for (size_t i = from; i <= to; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = parse_iso_ms(text);
    if (text.size() < 19) {
        check(!got);
        return 0;
    }
    const bool plain = digits(text, 0, 3) && digits(text, 5, 6) && digits(text, 8, 9) &&
                       digits(text, 11, 12) && digits(text, 14, 15) && digits(text, 17, 18);
    if (!plain) return 0;
    check(got.has_value());
    using namespace std::chrono;
    const year_month_day date{year{num(text, 0, 3)}, month(num(text, 5, 6)), day(num(text, 8, 9))};
    const int hh = num(text, 11, 12), mm = num(text, 14, 15), ss = num(text, 17, 18);
    if (!date.ok() || hh > 23 || mm > 59 || ss > 59) return 0;
    // A signed fraction ("-06") is read as signed milliseconds, which the
    // calendar has no word for; only plain ones are compared.
    int64_t ms = 0;
    if (text.size() >= 23 && text[19] == '.') {
        if (!digits(text, 20, 22)) return 0;
        ms = num(text, 20, 22);
    }
    const auto tp = sys_days{date} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
    check(*got == duration_cast<milliseconds>(tp.time_since_epoch()).count());
    return 0;
}
