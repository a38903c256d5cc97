// Placeholder until the desktop shell lands: English only.
#include "shell/lang.h"

#include <atomic>

namespace tinkerholt {
namespace {
std::atomic<bool> g_ja{false};
}

bool is_ja() { return g_ja.load(); }

std::string tr(std::string_view ja, std::string_view en) { return std::string(is_ja() ? ja : en); }

void set_lang_value(std::string_view lang) { g_ja = (lang == "ja"); }

}  // namespace tinkerholt
