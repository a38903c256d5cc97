#pragma once

#include "hooks/answers.h"
#include "ports/bridge.h"

namespace tinkerholt {

// Registers `answer_request` (`request_id`, `decision` "allow" or "deny",
// and `from`, which the front end sets: "window", "notification" or
// "browser"): answers the request if it is still open and answers with its
// decision and tool once the answer went out, else rejects with "no longer
// asked". The broker must outlive the bridge's use.
void register_answers(Bridge& bridge, hooks::AnswerBroker& broker);

}  // namespace tinkerholt
