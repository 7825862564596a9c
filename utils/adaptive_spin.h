// The line stream's wait policies: how long a side polls before it sleeps.
#ifndef LINEFUNNEL_UTILS_ADAPTIVE_SPIN_H_
#define LINEFUNNEL_UTILS_ADAPTIVE_SPIN_H_

#include <atomic>
#include <thread>

#include "utils/cpu.h"

namespace utils {

// Polls for a condition for a while before the caller goes to sleep. A sleep
// and wake-up costs 10-16 us here, far more than the other thread takes to
// deliver when it is running; when it is not (fewer free cores than busy
// threads), polling only wastes time. So the polling budget grows while
// polling succeeds and shrinks while it fails.
class AdaptiveSpin {
 public:
  template <typename Ready>
  bool Until(Ready ready);

 private:
  // A pause takes about 20 ns here, so even the smallest budget outlasts
  // one 64 KiB read by the other side (8-15 us from the page cache): below
  // that, every such read turns a wait into a sleep, each sleep makes the
  // other side wait longer in turn, and a run can fall into a sleep and a
  // wake-up per hand-off.
  static constexpr int kMinSpins = 1024;
  static constexpr int kMaxSpins = 4096;
  std::atomic<int> budget_{kMaxSpins};
};

template <typename Ready>
inline bool AdaptiveSpin::Until(Ready ready) {
  const int budget = budget_.load(std::memory_order_relaxed);
  for (int i = 0; i < budget; ++i) {
    if (ready()) {
      if (budget < kMaxSpins) budget_.store(budget * 2, std::memory_order_relaxed);
      return true;
    }
    cpu::Relax();
  }
  if (ready()) return true;
  if (budget > kMinSpins) budget_.store(budget / 2, std::memory_order_relaxed);
  return false;
}

// The receiver's wait. It waits on reader threads and the opening thread,
// which together may outnumber the processors: on a tree of many small files
// on two cores, a receiver polling for lines held a processor that the
// threads making them needed (0.56 s against 0.34 s for 100,000 files). So
// after a short poll it gives its processor to any thread that is ready to
// run between looks; where none is, a look costs a system call and the wait
// goes on much as a poll. Lines that come at once, as from a large file, are
// seen in the poll.
class YieldingPoll {
 public:
  template <typename Ready>
  static bool Until(Ready ready);

 private:
  static constexpr int kSpins = 256;
  static constexpr int kYields = 64;
};

template <typename Ready>
inline bool YieldingPoll::Until(Ready ready) {
  for (int i = 0; i < kSpins; ++i) {
    if (ready()) return true;
    cpu::Relax();
  }
  for (int i = 0; i < kYields; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_ADAPTIVE_SPIN_H_
