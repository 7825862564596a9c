// A counter of unfinished tasks that another task can wait on.
#ifndef LINEFUNNEL_UTILS_WAIT_GROUP_H_
#define LINEFUNNEL_UTILS_WAIT_GROUP_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

class WaitGroup {
 public:
  void Add(std::int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  void Done(std::int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ -= n;
    if (count_ == 0) zero_.notify_all();
  }

  // Returns once the count is back at zero.
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

#endif  // LINEFUNNEL_UTILS_WAIT_GROUP_H_
