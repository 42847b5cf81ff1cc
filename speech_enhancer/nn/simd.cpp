/*
 * Computes y = W·x and Y = W·C over row-major float buffers. Each call chooses between
 * hand-written AVX2/FMA kernels, when x86-64 hardware reports both features, and Eigen maps
 * otherwise; the CPU check runs once and is cached. The fast kernels use unaligned loads, so
 * buffers need no alignment, and they cover shapes not divisible by their block widths with
 * narrower blocks and scalar tails. Because the two paths add products in different orders, their
 * results may differ in the last bits.
 */
#include "speech_enhancer/nn/simd.hpp"

#include <Eigen/Core>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace enhancer::nn {

namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::Matrix<float, Eigen::Dynamic, 1>;

void matvec_portable(const float* w, int64_t rows, int64_t cols, const float* x, float* y) {
  Eigen::Map<const RowMat> W(w, rows, cols);
  Eigen::Map<const Vec> xv(x, cols);
  Eigen::Map<Vec> yv(y, rows);
  // noalias() lets Eigen write the product straight into y, so y must not overlap w or x.
  yv.noalias() = W * xv;
}

void matmat_portable(const float* w, int64_t m, int64_t k, const float* c, int64_t p, float* y) {
  Eigen::Map<const RowMat> W(w, m, k);
  Eigen::Map<const RowMat> C(c, k, p);
  Eigen::Map<RowMat> Y(y, m, p);
  Y.noalias() = W * C;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
  // Folds eight lanes to one: the high half onto the low half, lanes 2-3 onto 0-1, then lane 1
  // onto lane 0.
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void matvec_avx2(const float* w, int64_t rows, int64_t cols, const float* x,
                                                     float* y) {
  // Columns are rounded down to a multiple of 8 for the vector loop: cols 20 gives c8 16, and
  // columns 16..19 go to the scalar tail.
  const int64_t c8 = cols & ~int64_t{7};
  int64_t r = 0;
  // Four rows share every load of x. With rows 10, blocks run at rows 0 and 4, then rows 8 and 9
  // are done one at a time below.
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int64_t j = 0; j < c8; j += 8) {
      __m256 xv = _mm256_loadu_ps(x + j);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + j), xv, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + j), xv, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + j), xv, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + j), xv, a3);
    }
    float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
    for (int64_t j = c8; j < cols; ++j) {
      s0 += w0[j] * x[j];
      s1 += w1[j] * x[j];
      s2 += w2[j] * x[j];
      s3 += w3[j] * x[j];
    }
    y[r] = s0;
    y[r + 1] = s1;
    y[r + 2] = s2;
    y[r + 3] = s3;
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * cols;
    __m256 a0 = _mm256_setzero_ps();
    for (int64_t j = 0; j < c8; j += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + j), _mm256_loadu_ps(x + j), a0);
    float s0 = hsum(a0);
    for (int64_t j = c8; j < cols; ++j) s0 += w0[j] * x[j];
    y[r] = s0;
  }
}

__attribute__((target("avx2,fma"))) void matmat_avx2(const float* w, int64_t m, int64_t k, const float* c, int64_t p,
                                                     float* y) {
  // For p 25, p16 is 16 and p8 is 24: one 16-wide block, then one 8-wide block, then column 24 in
  // scalar code.
  const int64_t p8 = p & ~int64_t{7};
  const int64_t p16 = p & ~int64_t{15};
  // After the block loop, rows is the first row that the 4-row blocks did not cover. When p is
  // under 16 the blocks are skipped and all m rows fall to the single-row loop.
  int64_t rows = 0;
  // Blocks of 4 output rows by 16 columns: every loaded pair of C vectors serves four rows.
  for (; rows + 4 <= m && p16 > 0; rows += 4) {
    const float* w0 = w + rows * k;
    for (int64_t j = 0; j < p16; j += 16) {
      __m256 a00 = _mm256_setzero_ps(), a01 = _mm256_setzero_ps(), a10 = _mm256_setzero_ps(),
             a11 = _mm256_setzero_ps(), a20 = _mm256_setzero_ps(), a21 = _mm256_setzero_ps(),
             a30 = _mm256_setzero_ps(), a31 = _mm256_setzero_ps();
      for (int64_t q = 0; q < k; ++q) {
        const float* cr = c + q * p + j;
        __m256 c0 = _mm256_loadu_ps(cr), c1 = _mm256_loadu_ps(cr + 8);
        // The weight at q for each of the four rows is broadcast and multiplied into the same 16
        // values of C's row q, filling eight accumulators for one 4x16 output block.
        __m256 v0 = _mm256_broadcast_ss(w0 + q), v1 = _mm256_broadcast_ss(w0 + k + q),
               v2 = _mm256_broadcast_ss(w0 + 2 * k + q), v3 = _mm256_broadcast_ss(w0 + 3 * k + q);
        a00 = _mm256_fmadd_ps(v0, c0, a00);
        a01 = _mm256_fmadd_ps(v0, c1, a01);
        a10 = _mm256_fmadd_ps(v1, c0, a10);
        a11 = _mm256_fmadd_ps(v1, c1, a11);
        a20 = _mm256_fmadd_ps(v2, c0, a20);
        a21 = _mm256_fmadd_ps(v2, c1, a21);
        a30 = _mm256_fmadd_ps(v3, c0, a30);
        a31 = _mm256_fmadd_ps(v3, c1, a31);
      }
      // Output rows are p floats apart, so y0 + i*p is row rows+i at column j.
      float* y0 = y + rows * p + j;
      _mm256_storeu_ps(y0, a00);
      _mm256_storeu_ps(y0 + 8, a01);
      _mm256_storeu_ps(y0 + p, a10);
      _mm256_storeu_ps(y0 + p + 8, a11);
      _mm256_storeu_ps(y0 + 2 * p, a20);
      _mm256_storeu_ps(y0 + 2 * p + 8, a21);
      _mm256_storeu_ps(y0 + 3 * p, a30);
      _mm256_storeu_ps(y0 + 3 * p + 8, a31);
    }
    // Columns past the last full block of 16, row by row.
    for (int64_t r = rows; r < rows + 4; ++r) {
      const float* wr = w + r * k;
      float* yr = y + r * p;
      int64_t j = p16;
      for (; j < p8; j += 8) {
        __m256 a0 = _mm256_setzero_ps();
        for (int64_t q = 0; q < k; ++q) a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + q), _mm256_loadu_ps(c + q * p + j), a0);
        _mm256_storeu_ps(yr + j, a0);
      }
      for (; j < p; ++j) {
        float sum = 0.0f;
        for (int64_t q = 0; q < k; ++q) sum += wr[q] * c[q * p + j];
        yr[j] = sum;
      }
    }
  }
  // Handles rows not covered by 4-row blocks. For p 96 each such row runs three 32-column blocks;
  // for p 40, one 32-column block and then one 8-column block.
  for (int64_t i = rows; i < m; ++i) {
    const float* wr = w + i * k;
    float* yr = y + i * p;
    int64_t j = 0;
    for (; j + 32 <= p8; j += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
      for (int64_t q = 0; q < k; ++q) {
        __m256 wv = _mm256_broadcast_ss(wr + q);
        const float* cr = c + q * p + j;
        a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(cr), a0);
        a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(cr + 8), a1);
        a2 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(cr + 16), a2);
        a3 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(cr + 24), a3);
      }
      _mm256_storeu_ps(yr + j, a0);
      _mm256_storeu_ps(yr + j + 8, a1);
      _mm256_storeu_ps(yr + j + 16, a2);
      _mm256_storeu_ps(yr + j + 24, a3);
    }
    for (; j < p8; j += 8) {
      __m256 a0 = _mm256_setzero_ps();
      for (int64_t q = 0; q < k; ++q) a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + q), _mm256_loadu_ps(c + q * p + j), a0);
      _mm256_storeu_ps(yr + j, a0);
    }
    for (; j < p; ++j) {
      float s = 0.0f;
      for (int64_t q = 0; q < k; ++q) s += wr[q] * c[q * p + j];
      yr[j] = s;
    }
  }
}

bool has_avx2_fma() {
  // A function-local static is initialised once, and that initialisation is thread-safe, so the
  // CPU query is not repeated for each product.
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

}  // namespace

void matvec(const float* w, int64_t rows, int64_t cols, const float* x, float* y) {
#if defined(__x86_64__)
  // Returning here keeps the portable product from also running.
  if (has_avx2_fma()) return matvec_avx2(w, rows, cols, x, y);
#endif
  matvec_portable(w, rows, cols, x, y);
}

void matmat(const float* w, int64_t m, int64_t k, const float* c, int64_t p, float* y) {
#if defined(__x86_64__)
  if (has_avx2_fma()) return matmat_avx2(w, m, k, c, p, y);
#endif
  matmat_portable(w, m, k, c, p, y);
}

}  // namespace enhancer::nn
