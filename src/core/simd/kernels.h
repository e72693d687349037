// Dense float kernels: a plain loop, an AVX2 path picked once per process,
// and batch-of-four forms that give, bit for bit, what four single calls
// give on the same path. No fused multiply-add anywhere: scores must not
// depend on build flags.
#ifndef TARN_CORE_SIMD_KERNELS_H_
#define TARN_CORE_SIMD_KERNELS_H_

#include <cmath>
#include <cstddef>

namespace tarn::simd {

// Sum of a[i]*b[i] / (a[i]-b[i])^2 for i < n, on the path chosen for this
// processor. REQUIRES: n <= both lengths.
float DotF32(const float* a, const float* b, size_t n);
float SquaredL2F32(const float* a, const float* b, size_t n);

// The same against four vectors b[0..3] of n components each.
void SquaredL2F32x4(const float* a, const float* const b[4], size_t n, float out[4]);
void DotF32x4(const float* a, const float* const b[4], size_t n, float out[4]);
// The same against `rows` vectors of n components laid out `stride` floats
// apart from b: out[r] is, bit for bit, DotF32(a, b + r * stride, n).
void DotF32Rows(const float* a, const float* b, size_t stride, size_t n, size_t rows, float* out);
void SquaredL2F32Rows(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                      float* out);
// The same against `count` vectors at rows[0..count-1].
void DotF32Gather(const float* a, const float* const* rows, size_t n, size_t count, float* out);
void SquaredL2F32Gather(const float* a, const float* const* rows, size_t n, size_t count,
                        float* out);

// dot / (qnorm * sqrt(sqnorm)), or 0 where sqnorm is 0: a cosine from a
// product and the squared norm of one side. Each step is one correctly
// rounded operation, so every path gives the same bits.
inline float CosineOfDot(float dot, float sqnorm, float qnorm) {
  return sqnorm == 0.0f ? 0.0f : dot / (qnorm * std::sqrt(sqnorm));
}
// out[i] = CosineOfDot(dot[i], sqnorm[i], qnorm); out may be dot.
void CosineFromDot(const float* dot, const float* sqnorm, float qnorm, size_t n, float* out);

// The two paths, exposed so tests can compare them.
float DotF32Scalar(const float* a, const float* b, size_t n);
float SquaredL2F32Scalar(const float* a, const float* b, size_t n);
// REQUIRES: HasAvx2().
float DotF32Avx2(const float* a, const float* b, size_t n);
float SquaredL2F32Avx2(const float* a, const float* b, size_t n);
void SquaredL2F32x4Avx2(const float* a, const float* const* b, size_t n, float* out);
void DotF32x4Avx2(const float* a, const float* const* b, size_t n, float* out);
// REQUIRES: HasAvx2(), n a multiple of 8.
void DotF32RowsAvx2(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                    float* out);
void SquaredL2F32RowsAvx2(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                          float* out);
void DotF32GatherAvx2(const float* a, const float* const* rows, size_t n, size_t count, float* out);
void SquaredL2F32GatherAvx2(const float* a, const float* const* rows, size_t n, size_t count,
                            float* out);
void CosineFromDotScalar(const float* dot, const float* sqnorm, float qnorm, size_t n, float* out);
void CosineFromDotAvx2(const float* dot, const float* sqnorm, float qnorm, size_t n, float* out);
bool HasAvx2();  // tested once, then cached

}  // namespace tarn::simd

#endif  // TARN_CORE_SIMD_KERNELS_H_
