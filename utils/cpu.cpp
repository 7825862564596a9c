/*
 * Settles once at startup whether AVX2 can run, and holds the switch UseAvx2 reads.
 */
#include "utils/cpu.h"

namespace utils::cpu {
namespace {

bool HasAvx2() {
#if LINEFUNNEL_AVX2_PATHS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const bool hasAvx2 = HasAvx2();

}  // namespace

namespace internal {
// Must stay below hasAvx2, since dynamic initializers here run in definition order.
std::atomic<bool> useAvx2{hasAvx2};
}

void AllowAvx2(bool allowed) { internal::useAvx2.store(allowed && hasAvx2, std::memory_order_relaxed); }

}  // namespace utils::cpu
