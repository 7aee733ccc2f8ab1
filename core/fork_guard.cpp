#include "core/fork_guard.h"

#include <algorithm>
#include <pthread.h>
#include <vector>

namespace korvel {

namespace {

struct Enrolled {
  std::mutex mu; // guards `mutexes`; taken first, before each of them
  std::vector<std::mutex*> mutexes;
};

// Never destroyed: a fork may happen while static objects are torn down.
Enrolled& enrolled() {
  static Enrolled* e = new Enrolled;
  return *e;
}

void before_fork() {
  Enrolled& e = enrolled();
  e.mu.lock();
  for (std::mutex* mu : e.mutexes)
    mu->lock();
}

void after_fork() {
  Enrolled& e = enrolled();
  for (auto it = e.mutexes.rbegin(); it != e.mutexes.rend(); ++it)
    (*it)->unlock();
  e.mu.unlock();
}

} // namespace

ForkGuard::ForkGuard(std::mutex& mu) : mu_(mu) {
  static const int installed = pthread_atfork(before_fork, after_fork, after_fork);
  (void)installed;
  Enrolled& e = enrolled();
  std::lock_guard lock(e.mu);
  e.mutexes.push_back(&mu_);
}

ForkGuard::~ForkGuard() {
  Enrolled& e = enrolled();
  std::lock_guard lock(e.mu);
  e.mutexes.erase(std::find(e.mutexes.begin(), e.mutexes.end(), &mu_));
}

} // namespace korvel
