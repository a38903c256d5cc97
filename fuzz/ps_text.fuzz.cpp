// Process listing text from `ps`: anything a tool might print.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/process_listing_text.h"
#include "sys/text.h"

using namespace tinkerholt::sys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text =
        lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto entries = parse_ps(text);
    // One entry per output line, none of them starting with white space.
    if (entries.size() != split_output_lines(text).size()) std::abort();
    for (const auto& e : entries) {
        if (trim_start(e.command).size() != e.command.size()) std::abort();
    }
    return 0;
}
