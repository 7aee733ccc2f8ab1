// spin_mutex: a mutex for the short critical sections two busy threads share
// on every stream item (the stream channel, the pump and the iterator).
//
// A plain mutex sleeps in the kernel at the first contention; the sections
// it would guard here last tens of nanoseconds, while a sleep and its wake-up
// cost tens of microseconds on a virtual machine. This one spins a little
// (an adaptive pthread mutex) before it sleeps.
#pragma once

#include <pthread.h>

namespace korvel {

class SpinMutex {
public:
  SpinMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinMutex() { pthread_mutex_destroy(&m_); }
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }

private:
  pthread_mutex_t m_;
};

} // namespace korvel
