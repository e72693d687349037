// Scores, the plain kernels and their dispatch, the dense encodings and sparse
// scoring.

// Contracting a * b + s into a fused multiply-add would change the plain
// loop's last bits depending on the build flags (-march=native enables FMA,
// and C++ contracts by default).
#pragma GCC optimize("fp-contract=off")

#include "core/vector/metrics.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

namespace tarn::vec {

// ---- Kernels ---------------------------------------------------------------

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

// ---- Scores ----------------------------------------------------------------

namespace {

// d / (|a| |b|) with each norm over its vector's full length; nullopt when a
// norm is zero.
std::optional<float> Cosine(FloatSpan a, FloatSpan b) {
  float d = DotF32(a.data(), b.data(), std::min(a.size(), b.size()));
  float na = DotF32(a.data(), a.data(), a.size());
  float nb = DotF32(b.data(), b.data(), b.size());
  if (na == 0.0f || nb == 0.0f) return std::nullopt;
  return d / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

float SimilarityScore(FloatSpan query, FloatSpan candidate, uint32_t metric) {
  size_t n = std::min(query.size(), candidate.size());
  switch (metric) {
    case kL2:
      return -SquaredL2F32(query.data(), candidate.data(), n);
    case kCosine:
      return Cosine(query, candidate).value_or(0.0f);
    default:
      return DotF32(query.data(), candidate.data(), n);
  }
}

float GraphDistance(FloatSpan a, FloatSpan b, uint32_t metric) {
  if (metric == kL2 || metric == kMipsL2) {
    return SquaredL2F32(a.data(), b.data(), std::min(a.size(), b.size()));
  }
  std::optional<float> c = Cosine(a, b);
  return c ? 1.0f - *c : 1.0f;
}

// ---- Sparse ----------------------------------------------------------------

double SparseDot(const SparseVector& query, const SparseVector& candidate) {
  double sum = 0.0;
  for (const auto& [key, weight] : query) {
    if (const double* w = candidate.Find(key)) sum += weight * *w;
  }
  return sum;
}

}  // namespace tarn::vec
