// A mutex some thread holds when the process forks stays locked in the child;
// an enrolled one never does.
#include "core/fork_guard.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvel {
namespace {

// Forks `forks` times while another thread keeps taking `mu`; how many
// children found it locked.
int children_finding_it_locked(std::mutex& mu, int forks) {
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop) {
      std::lock_guard hold(mu);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int locked = 0;
  for (int i = 0; i < forks; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(mu.try_lock() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    locked += WIFEXITED(status) && WEXITSTATUS(status) == 1;
  }
  stop = true;
  holder.join();
  return locked;
}

TEST(ForkGuard, AChildNeverFindsAnEnrolledMutexLocked) {
  std::mutex plain;
  EXPECT_GT(children_finding_it_locked(plain, 40), 0); // what the guard is for
  std::mutex guarded;
  ForkGuard guard(guarded);
  EXPECT_EQ(children_finding_it_locked(guarded, 40), 0);
}

} // namespace
} // namespace korvel
