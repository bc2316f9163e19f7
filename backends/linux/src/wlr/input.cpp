/*
 * Blocks the process-ending signals in the calling thread for an object's lifetime, then puts the
 * saved mask back.
 */
#include "wlr/input.hpp"

#include <pthread.h>

#include <initializer_list>

namespace kelto::lin_quorl::wlr {

HoldSignals::HoldSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

bool HoldSignals::pending() const {
  sigset_t waiting;
  sigemptyset(&waiting);
  if (sigpending(&waiting) != 0) return false;
  // A signal blocked before construction doesn't count, since restoring the mask would leave it
  // waiting.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
    if (sigismember(&waiting, s) == 1 && sigismember(&previous_, s) == 0) return true;
  return false;
}

HoldSignals::~HoldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace kelto::lin_quorl::wlr
