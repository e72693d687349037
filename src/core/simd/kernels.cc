// The plain kernels, the processor check and the dispatch between paths.

// Contracting a * b + s into a fused multiply-add would change the plain
// loop's last bits depending on the build flags (-march=native enables FMA,
// and C++ contracts by default).
#pragma GCC optimize("fp-contract=off")

#include "core/simd/kernels.h"

#include <atomic>

namespace tarn::simd {

float DotF32Scalar(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float SquaredL2F32Scalar(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

void CosineFromDotScalar(const float* dot, const float* sqnorm, float qnorm, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = CosineOfDot(dot[i], sqnorm[i], qnorm);
}

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    // The feature table is normally filled by a libgcc constructor; a call
    // from another static initializer may come before it.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

namespace {

using KernelFn = float (*)(const float*, const float*, size_t);

float DotResolve(const float* a, const float* b, size_t n);
float SquaredL2Resolve(const float* a, const float* b, size_t n);

// Constant-initialised, so a call from any static initializer finds a valid
// pointer; the first call replaces the resolver with the chosen path and
// later calls cost one relaxed load (a plain move) and one indirect call.
std::atomic<KernelFn> g_dot{&DotResolve};
std::atomic<KernelFn> g_squared_l2{&SquaredL2Resolve};

float DotResolve(const float* a, const float* b, size_t n) {
  KernelFn f = HasAvx2() ? &DotF32Avx2 : &DotF32Scalar;
  g_dot.store(f, std::memory_order_relaxed);
  return f(a, b, n);
}

float SquaredL2Resolve(const float* a, const float* b, size_t n) {
  KernelFn f = HasAvx2() ? &SquaredL2F32Avx2 : &SquaredL2F32Scalar;
  g_squared_l2.store(f, std::memory_order_relaxed);
  return f(a, b, n);
}

}  // namespace

float DotF32(const float* a, const float* b, size_t n) {
  return g_dot.load(std::memory_order_relaxed)(a, b, n);
}

float SquaredL2F32(const float* a, const float* b, size_t n) {
  return g_squared_l2.load(std::memory_order_relaxed)(a, b, n);
}

void SquaredL2F32x4(const float* a, const float* const b[4], size_t n, float out[4]) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) return SquaredL2F32x4Avx2(a, b, n, out);
#endif
  for (int k = 0; k < 4; ++k) out[k] = SquaredL2F32(a, b[k], n);
}

void DotF32x4(const float* a, const float* const b[4], size_t n, float out[4]) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) return DotF32x4Avx2(a, b, n, out);
#endif
  for (int k = 0; k < 4; ++k) out[k] = DotF32(a, b[k], n);
}

namespace {

using FourFn = void (*)(const float*, const float* const*, size_t, float*);
using OneFn = float (*)(const float*, const float*, size_t);

// Where the wide row kernels do not apply: four rows to a call, the rest
// one at a time, with the same bits.
template <class RowOf>
void InFours(FourFn four, OneFn one, const float* a, RowOf row_of, size_t n, size_t count,
             float* out) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* rows[4] = {row_of(r), row_of(r + 1), row_of(r + 2), row_of(r + 3)};
    four(a, rows, n, out + r);
  }
  for (; r < count; ++r) out[r] = one(a, row_of(r), n);
}

}  // namespace

void DotF32Rows(const float* a, const float* b, size_t stride, size_t n, size_t rows, float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2() && n % 8 == 0) return DotF32RowsAvx2(a, b, stride, n, rows, out);
#endif
  InFours(
      DotF32x4, DotF32, a, [=](size_t r) { return b + r * stride; }, n, rows, out);
}

void SquaredL2F32Rows(const float* a, const float* b, size_t stride, size_t n, size_t rows,
                      float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2() && n % 8 == 0) return SquaredL2F32RowsAvx2(a, b, stride, n, rows, out);
#endif
  InFours(
      SquaredL2F32x4, SquaredL2F32, a, [=](size_t r) { return b + r * stride; }, n, rows, out);
}

void DotF32Gather(const float* a, const float* const* rows, size_t n, size_t count, float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2() && n % 8 == 0) return DotF32GatherAvx2(a, rows, n, count, out);
#endif
  InFours(
      DotF32x4, DotF32, a, [=](size_t r) { return rows[r]; }, n, count, out);
}

void SquaredL2F32Gather(const float* a, const float* const* rows, size_t n, size_t count,
                        float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2() && n % 8 == 0) return SquaredL2F32GatherAvx2(a, rows, n, count, out);
#endif
  InFours(
      SquaredL2F32x4, SquaredL2F32, a, [=](size_t r) { return rows[r]; }, n, count, out);
}

void CosineFromDot(const float* dot, const float* sqnorm, float qnorm, size_t n, float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) return CosineFromDotAvx2(dot, sqnorm, qnorm, n, out);
#endif
  CosineFromDotScalar(dot, sqnorm, qnorm, n, out);
}

}  // namespace tarn::simd
