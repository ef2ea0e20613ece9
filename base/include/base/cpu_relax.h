// The hint a spin-wait gives the core on each turn: the sibling hardware
// thread gets the pipeline and the wait draws less power. Processors without
// such a hint spin plainly.
#pragma once

namespace base {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace base
