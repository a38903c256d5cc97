// Field output of `lsof -Fpn`: anything a tool might print.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/process_listing_text.h"
#include "sys/text.h"

using namespace tinkerholt::sys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text =
        lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto cwds = parse_lsof(text);
    // Every folder comes from its own "n" line.
    size_t names = 0;
    for (std::string_view line : split_output_lines(text)) names += line.starts_with('n');
    if (cwds.size() > names) std::abort();
    return 0;
}
