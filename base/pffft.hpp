// PFFFT, the small permissively licensed FFT of the WebRTC snapshot we link (libtg_owt.a carries it; its
// notice is tg_owt's): its C interface, sizes it supports, and a vector of floats aligned for its SIMD code.
// Targets that include this header link jorv::pffft.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

extern "C" {
struct PFFFT_Setup;
enum pffft_direction_t { PFFFT_FORWARD, PFFFT_BACKWARD };
enum pffft_transform_t { PFFFT_REAL, PFFFT_COMPLEX };
PFFFT_Setup* pffft_new_setup(int n, pffft_transform_t transform);
void pffft_destroy_setup(PFFFT_Setup* setup);
// Unscaled in both directions; the forward one is sum_n x[n] e^(-2 pi i k n / N). Input, output and work
// (N floats for a real transform, 2N for a complex one) must be 16-byte aligned; input may equal output.
// A real transform's ordered spectrum is X0.re, X(N/2).re, X1.re, X1.im, ...; a complex one's is interleaved.
// Executing one setup from several threads at once is safe (it is only read).
void pffft_transform_ordered(PFFFT_Setup* setup, const float* input, float* output, float* work,
                             pffft_direction_t direction);
}

namespace base::pffft {

// A real transform needs N = 2^a 3^b 5^c with a >= 5, a complex one a >= 4 (its SIMD code works on groups
// of four; other sizes leave the library's assertions, which release builds drop, unchecked).
constexpr bool supported_size(std::size_t n, pffft_transform_t transform) {
  const std::size_t unit = transform == PFFFT_REAL ? 32 : 16;
  if (n == 0 || n % unit != 0 || n > (std::size_t{1} << 26)) return false;
  std::size_t m = n / unit;
  for (std::size_t f : {2, 3, 5}) {
    while (m % f == 0) m /= f;
  }
  return m == 1;
}

// 64-byte aligned storage: a cache line, more than any SIMD width the library uses.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const noexcept {
    return true;
  }
};

using AlignedFloats = std::vector<float, AlignedAllocator<float>>;

}  // namespace base::pffft
