// Prints the round trip of a cache line between two threads, in ns: how far
// apart the cores the system gives two busy threads are right now. On a
// virtual machine it can change by 4x from one minute to the next, and every
// line linefunnel reads crosses between two threads, so its times follow it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
static void Relax() { _mm_pause(); }
#else
static void Relax() {}
#endif

int main() {
  constexpr long kTrips = 200000;
  alignas(64) static std::atomic<long> ping{0};
  alignas(64) static std::atomic<long> pong{0};
  std::thread other([] {
    for (long i = 1; i <= kTrips; ++i) {
      while (ping.load(std::memory_order_acquire) != i) Relax();
      pong.store(i, std::memory_order_release);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= kTrips; ++i) {
    ping.store(i, std::memory_order_release);
    while (pong.load(std::memory_order_acquire) != i) Relax();
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  other.join();
  std::printf("%.0f\n", took.count() / kTrips);
}
