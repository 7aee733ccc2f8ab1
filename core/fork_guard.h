// fork_guard: a mutex that fork() never leaves locked in the child.
//
// A mutex held by another thread at the moment a process forks stays locked
// for ever in the child, where that thread does not exist, and the child's
// first use of the object hangs. A ForkGuard enrols its mutex with
// pthread_atfork: the forking thread takes every enrolled mutex before the
// fork and releases them on both sides after it, so the child starts with
// each unlocked and its object in a state some thread left it in.
//
// For mutexes held briefly (a fork waits for every holder) and never while
// taking another enrolled mutex or creating a ForkGuard: the forking thread
// takes them in enrolment order.
#pragma once

#include <mutex>

namespace korvel {

class ForkGuard {
public:
  explicit ForkGuard(std::mutex& mu);
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

private:
  std::mutex& mu_;
};

} // namespace korvel
