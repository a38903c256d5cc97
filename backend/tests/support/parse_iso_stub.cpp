// Stand-in for the transcript time parser until it is linked into the core
// library. Weak, so the library's own definition wins as soon as it exists.
#include <charconv>

#include "sessions/record.h"

namespace tinkerholt {
namespace {

// Parses the len characters at pos as a whole integer, allowing one leading plus. An empty or
// partly numeric field gives nullopt; for example, "12" gives 12, "+5" gives 5 and "1x" gives
// nullopt.
std::optional<int64_t> field(std::string_view text, size_t pos, size_t len) {
    std::string_view s = text.substr(pos, len);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Rounds toward negative infinity: floor_div(-1, 400) is -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Reads fixed positions without checking the separators between them, plus three millisecond
// digits after a dot at position 19. Anything after those, such as a zone suffix, is ignored, and
// no offset is applied.
__attribute__((weak)) std::optional<int64_t> parse_iso_ms(std::string_view text) {
    if (text.size() < 19) return std::nullopt;
    auto year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
    auto hour = field(text, 11, 2), minute = field(text, 14, 2), second = field(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    int64_t ms = 0;
    // A bad millisecond field falls back to 0 instead of failing the parse.
    if (text.size() >= 23 && text[19] == '.') ms = field(text, 20, 3).value_or(0);
    // Starts the year in March so the leap day falls last; January and February become months 10
    // and 11 of the previous year.
    int64_t y = *month < 3 ? *year - 1 : *year;
    int64_t m = *month < 3 ? *month + 9 : *month - 3;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - 400 * era;
    // (153*m+2)/5 counts the days before month m of the March-based year; for example, m=1 gives
    // 155/5 = 31.
    int64_t doy = (153 * m + 2) / 5 + *day - 1;
    int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    int64_t days = 146097 * era + doe - 719468;
    return ((days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + ms);
}

}  // namespace tinkerholt
