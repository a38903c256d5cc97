// Placeholder until the session tracking core lands.
#include "lib/status.h"

namespace tinkerholt {

int print_status(StatusFormat format, std::ostream& out) {
    if (format == StatusFormat::Json) out << "[]\n";
    return 0;
}

}  // namespace tinkerholt
