#pragma once

#include <string>
#include <vector>

#include "hooks/answers.h"
#include "ports/bridge.h"

namespace tinkerholt {

// `answer_request` (arguments `request_id`, `decision` "allow", "deny" or
// "always", and `from`, which the front end sets: "window", "notification",
// "browser", or "village on HOST" from another machine's village): answers
// the request through `broker` if it is still open (and, for "always",
// offers one), and answers with its decision and tool once the answer went
// out, else rejects with "no longer asked". Without a broker (the app does
// not answer) it rejects saying so. The broker must outlive the call.
void answer_request(hooks::AnswerBroker* broker, std::vector<std::string> args, Lang lang,
                    CommandReply reply);

}  // namespace tinkerholt
