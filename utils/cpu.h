// Processor specifics: the pause of a polling loop, and which vector
// instructions the hottest loops use. The program is built for the x86-64
// baseline (SSE2); where the processor has AVX2, those loops take versions
// twice as wide, chosen at run time.
#ifndef LINEFUNNEL_UTILS_CPU_H_
#define LINEFUNNEL_UTILS_CPU_H_

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LINEFUNNEL_AVX2_PATHS 1
// Compiles a function for AVX2.
#define LINEFUNNEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define LINEFUNNEL_AVX2_PATHS 0
#endif

namespace utils::cpu {

namespace internal {
extern std::atomic<bool> useAvx2;
}

// Whether the AVX2 versions run.
inline bool UseAvx2() { return internal::useAvx2.load(std::memory_order_relaxed); }

// Tells the processor the caller is polling a value another thread will
// change, which spares the other hardware thread and the memory bus.
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// For tests, to run the baseline versions too. Ignored where the processor
// lacks AVX2.
void AllowAvx2(bool allowed);

}  // namespace utils::cpu

#endif  // LINEFUNNEL_UTILS_CPU_H_
