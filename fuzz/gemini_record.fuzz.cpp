// Arbitrary text as a Gemini CLI chat.
#include "agent_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_agent_file(data, size, "/g/tmp/p/chats/session-1.jsonl", "gemini");
}
