// Scores over dense and sparse vectors.

// Contracting a * b + s into a fused multiply-add would change the plain
// loop's last bits depending on the build flags (-march=native enables FMA,
// and C++ contracts by default).
#pragma GCC optimize("fp-contract=off")

#include "core/index/metrics.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <string>

namespace tarn::vec {

Result<uint32_t> CheckedMetric(uint64_t metric) {
  if (metric > kMaxMetric) {
    return Status::InvalidArgument("unsupported MetricType value: " + std::to_string(metric));
  }
  return static_cast<uint32_t>(metric);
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
