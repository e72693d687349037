// The 8-lane kernels. Only these functions are compiled for AVX2, so the rest
// of the library still runs on processors without it; callers reach them
// through the dispatch in metrics.cc once HasAvx2() holds.

// A fused multiply-add would change the last bits and make the result depend
// on the build flags (-march=native enables FMA, and C++ contracts by default).
#pragma GCC optimize("fp-contract=off")

#include <cstddef>

#include "core/simd/kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace tarn::simd {
namespace {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))
__attribute__((target("avx2"))) inline float ReduceLanes(__m256 acc) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  // [s0+s1, s1+s0, s2+s3, s3+s2]; addition of two terms is commutative bit for bit.
  __m128 pairs = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

}  // namespace

// The four products of an unrolled step are independent, but they enter the
// single accumulator one block after another, as an un-unrolled loop would.
__attribute__((target("avx2"))) float DotF32Avx2(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    __m256 p2 = _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    __m256 p3 = _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    acc = _mm256_add_ps(acc, p0);
    acc = _mm256_add_ps(acc, p1);
    acc = _mm256_add_ps(acc, p2);
    acc = _mm256_add_ps(acc, p3);
  }
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  float sum = ReduceLanes(acc);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2"))) float SquaredL2F32Avx2(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d0, d0));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d1, d1));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d2, d2));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d3, d3));
  }
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  float sum = ReduceLanes(acc);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// Four independent accumulators, each fed block after block exactly as the
// single kernel feeds its one: the same sums, four times the throughput of
// a latency-bound chain.
__attribute__((target("avx2"))) void SquaredL2F32x4Avx2(const float* a, const float* const* b,
                                                        size_t n, float* out) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 q = _mm256_loadu_ps(a + i);
    __m256 d0 = _mm256_sub_ps(q, _mm256_loadu_ps(b[0] + i));
    __m256 d1 = _mm256_sub_ps(q, _mm256_loadu_ps(b[1] + i));
    __m256 d2 = _mm256_sub_ps(q, _mm256_loadu_ps(b[2] + i));
    __m256 d3 = _mm256_sub_ps(q, _mm256_loadu_ps(b[3] + i));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(d2, d2));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(d3, d3));
  }
  out[0] = ReduceLanes(acc0);
  out[1] = ReduceLanes(acc1);
  out[2] = ReduceLanes(acc2);
  out[3] = ReduceLanes(acc3);
  for (int k = 0; k < 4; ++k) {
    for (size_t j = i; j < n; ++j) {
      float d = a[j] - b[k][j];
      out[k] += d * d;
    }
  }
}

__attribute__((target("avx2"))) void DotF32x4Avx2(const float* a, const float* const* b, size_t n,
                                                  float* out) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 q = _mm256_loadu_ps(a + i);
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(q, _mm256_loadu_ps(b[0] + i)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(q, _mm256_loadu_ps(b[1] + i)));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(q, _mm256_loadu_ps(b[2] + i)));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(q, _mm256_loadu_ps(b[3] + i)));
  }
  out[0] = ReduceLanes(acc0);
  out[1] = ReduceLanes(acc1);
  out[2] = ReduceLanes(acc2);
  out[3] = ReduceLanes(acc3);
  for (int k = 0; k < 4; ++k) {
    for (size_t j = i; j < n; ++j) out[k] += a[j] * b[k][j];
  }
}

__attribute__((target("avx2"))) void CosineFromDotAvx2(const float* dot, const float* sqnorm,
                                                       float qnorm, size_t n, float* out) {
  const __m256 q = _mm256_set1_ps(qnorm);
  const __m256 zero = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 sq = _mm256_loadu_ps(sqnorm + i);
    const __m256 cos =
        _mm256_div_ps(_mm256_loadu_ps(dot + i), _mm256_mul_ps(q, _mm256_sqrt_ps(sq)));
    // Ordered compare: a NaN norm is not zero, as in the plain loop.
    _mm256_storeu_ps(out + i, _mm256_andnot_ps(_mm256_cmp_ps(sq, zero, _CMP_EQ_OQ), cos));
  }
  CosineFromDotScalar(dot + i, sqnorm + i, qnorm, n - i, out + i);
}

namespace {

template <bool kL2>
__attribute__((target("avx2"))) inline __m256 Step(__m256 acc, __m256 q, const float* row) {
  const __m256 v = _mm256_loadu_ps(row);
  if constexpr (kL2) {
    const __m256 d = _mm256_sub_ps(q, v);
    return _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  } else {
    return _mm256_add_ps(acc, _mm256_mul_ps(q, v));
  }
}

// One block of eight components of four rows. The empty asm on the sums
// emits nothing and keeps the steps in order: fully unrolled, GCC would
// otherwise hoist the differences of every step ahead of the sums and spill
// them to the stack (L2), or walk the four rows one after another.
template <bool kL2>
__attribute__((target("avx2"))) inline void Step4(__m256& acc0, __m256& acc1, __m256& acc2,
                                                  __m256& acc3, const float* a,
                                                  const float* const* b, size_t j) {
  const __m256 q = _mm256_loadu_ps(a + 8 * j);
  acc0 = Step<kL2>(acc0, q, b[0] + 8 * j);
  acc1 = Step<kL2>(acc1, q, b[1] + 8 * j);
  acc2 = Step<kL2>(acc2, q, b[2] + 8 * j);
  acc3 = Step<kL2>(acc3, q, b[3] + 8 * j);
  asm("" : "+x"(acc0), "+x"(acc1), "+x"(acc2), "+x"(acc3));
}

// Rows four at a time, each accumulated block after block as the single
// kernel does. With the block count known at compile time the loop unrolls
// completely: fewer instructions per row keep more rows in flight, and a
// scan waiting on memory gets through them faster (about a fifth for 128
// components when the data comes from DRAM). row_of(r) is the r-th row.
template <bool kL2, size_t kBlocks, class RowOf>
__attribute__((target("avx2"))) void RowsAvx2(const float* a, RowOf row_of, size_t blocks,
                                              size_t rows, float* out) {
  const size_t nb = kBlocks != 0 ? kBlocks : blocks;
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* const b[4] = {row_of(r), row_of(r + 1), row_of(r + 2), row_of(r + 3)};
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    if constexpr (kBlocks != 0) {
#pragma GCC unroll 32
      for (size_t j = 0; j < kBlocks; ++j) Step4<kL2>(acc0, acc1, acc2, acc3, a, b, j);
    } else {
#pragma GCC unroll 4
      for (size_t j = 0; j < nb; ++j) Step4<kL2>(acc0, acc1, acc2, acc3, a, b, j);
    }
    out[r] = ReduceLanes(acc0);
    out[r + 1] = ReduceLanes(acc1);
    out[r + 2] = ReduceLanes(acc2);
    out[r + 3] = ReduceLanes(acc3);
  }
  for (; r < rows; ++r) {
    const float* b = row_of(r);
    __m256 acc = _mm256_setzero_ps();
    for (size_t j = 0; j < nb; ++j) acc = Step<kL2>(acc, _mm256_loadu_ps(a + 8 * j), b + 8 * j);
    out[r] = ReduceLanes(acc);
  }
}

// Full unrolling for the usual embedding widths up to 256 components; wider
// rows amortise the loop on their own.
template <bool kL2, class RowOf>
void RowsDispatch(const float* a, RowOf row_of, size_t n, size_t rows, float* out) {
  const size_t blocks = n / 8;
  switch (blocks) {
    case 4:
      return RowsAvx2<kL2, 4>(a, row_of, blocks, rows, out);
    case 8:
      return RowsAvx2<kL2, 8>(a, row_of, blocks, rows, out);
    case 12:
      return RowsAvx2<kL2, 12>(a, row_of, blocks, rows, out);
    case 16:
      return RowsAvx2<kL2, 16>(a, row_of, blocks, rows, out);
    case 24:
      return RowsAvx2<kL2, 24>(a, row_of, blocks, rows, out);
    case 32:
      return RowsAvx2<kL2, 32>(a, row_of, blocks, rows, out);
    default:
      return RowsAvx2<kL2, 0>(a, row_of, blocks, rows, out);
  }
}

struct Strided {
  const float* b;
  size_t stride;
  const float* operator()(size_t r) const { return b + r * stride; }
};

struct Gathered {
  const float* const* rows;
  const float* operator()(size_t r) const { return rows[r]; }
};

}  // namespace

void DotF32RowsAvx2(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                    float* out) {
  RowsDispatch<false>(a, Strided{b, stride}, n, rows, out);
}

void SquaredL2F32RowsAvx2(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                          float* out) {
  RowsDispatch<true>(a, Strided{b, stride}, n, rows, out);
}

void DotF32GatherAvx2(const float* a, const float* const* rows, size_t n, size_t count,
                      float* out) {
  RowsDispatch<false>(a, Gathered{rows}, n, count, out);
}

void SquaredL2F32GatherAvx2(const float* a, const float* const* rows, size_t n, size_t count,
                            float* out) {
  RowsDispatch<true>(a, Gathered{rows}, n, count, out);
}

}  // namespace tarn::simd

#else  // no AVX2 on this architecture: HasAvx2() is false and these are never chosen.

namespace tarn::simd {
float DotF32Avx2(const float* a, const float* b, size_t n) { return DotF32Scalar(a, b, n); }
float SquaredL2F32Avx2(const float* a, const float* b, size_t n) {
  return SquaredL2F32Scalar(a, b, n);
}

void SquaredL2F32x4Avx2(const float* a, const float* const* b, size_t n, float* out) {
  for (int k = 0; k < 4; ++k) out[k] = SquaredL2F32Scalar(a, b[k], n);
}
void DotF32x4Avx2(const float* a, const float* const* b, size_t n, float* out) {
  for (int k = 0; k < 4; ++k) out[k] = DotF32Scalar(a, b[k], n);
}
void CosineFromDotAvx2(const float* dot, const float* sqnorm, float qnorm, size_t n, float* out) {
  CosineFromDotScalar(dot, sqnorm, qnorm, n, out);
}
void DotF32RowsAvx2(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                    float* out) {
  for (size_t r = 0; r < rows; ++r) out[r] = DotF32Scalar(a, b + r * stride, n);
}
void SquaredL2F32RowsAvx2(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                          float* out) {
  for (size_t r = 0; r < rows; ++r) out[r] = SquaredL2F32Scalar(a, b + r * stride, n);
}
void DotF32GatherAvx2(const float* a, const float* const* rows, size_t n, size_t count,
                      float* out) {
  for (size_t r = 0; r < count; ++r) out[r] = DotF32Scalar(a, rows[r], n);
}
void SquaredL2F32GatherAvx2(const float* a, const float* const* rows, size_t n, size_t count,
                            float* out) {
  for (size_t r = 0; r < count; ++r) out[r] = SquaredL2F32Scalar(a, rows[r], n);
}
}  // namespace tarn::simd

#endif
