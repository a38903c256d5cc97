#include "sys/stop.h"

#include <utility>

namespace tinkerholt::sys {

namespace {
thread_local std::stop_token t_stop;
}  // namespace

std::stop_token current_stop() { return t_stop; }

ScopedStop::ScopedStop(std::stop_token stop) : m_previous(std::exchange(t_stop, std::move(stop))) {}

ScopedStop::~ScopedStop() { t_stop = std::move(m_previous); }

}  // namespace tinkerholt::sys
