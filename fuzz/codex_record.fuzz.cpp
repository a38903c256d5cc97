// Arbitrary text as a Codex rollout.
#include "agent_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_agent_file(data, size,
                           "/c/sessions/2026/01/01/"
                           "rollout-2026-01-01T00-00-00-01a28525-77b6-7e93-b3a3-5e101b289bb7.jsonl",
                           "codex");
}
