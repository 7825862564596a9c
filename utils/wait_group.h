// A counter of unfinished tasks that another task can wait on, or that acts
// itself once the last task is done.
#ifndef LINEFUNNEL_UTILS_WAIT_GROUP_H_
#define LINEFUNNEL_UTILS_WAIT_GROUP_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

class WaitGroup {
 public:
  WaitGroup() = default;
  // `atZero` runs each time Done brings the count back to zero, on the thread
  // that called Done. It needs no thread of its own, so it cannot fail to start.
  explicit WaitGroup(std::function<void()> atZero) : atZero_(std::move(atZero)) {}

  void Add(std::int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  void Done(std::int64_t n = 1) {
    bool zero;
    {
      std::lock_guard lock(mu_);
      count_ -= n;
      zero = count_ == 0;
      if (zero) zero_.notify_all();
    }
    if (zero && atZero_) atZero_();
  }

  // Returns once the count is back at zero.
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  const std::function<void()> atZero_;
  std::mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

#endif  // LINEFUNNEL_UTILS_WAIT_GROUP_H_
