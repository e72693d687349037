// Metric codes, the two scoring functions and sparse scoring. Pure functions; they never fail.
#ifndef TARN_CORE_INDEX_METRICS_H_
#define TARN_CORE_INDEX_METRICS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/model/encodings.h"
#include "core/model/types.h"
#include "core/simd/kernels.h"

namespace tarn::vec {

enum Metric : uint32_t { kUndefined = 0, kL2 = 1, kIP = 2, kCosine = 3, kMipsL2 = 4 };
constexpr uint32_t kMaxMetric = 4;

using FloatSpan = std::span<const float>;

// The kernels, under the names the index code uses.
using simd::CosineFromDot;
using simd::CosineOfDot;
using simd::DotF32;
using simd::DotF32Avx2;
using simd::DotF32Gather;
using simd::DotF32Rows;
using simd::DotF32Scalar;
using simd::DotF32x4;
using simd::HasAvx2;
using simd::SquaredL2F32;
using simd::SquaredL2F32Avx2;
using simd::SquaredL2F32Gather;
using simd::SquaredL2F32Rows;
using simd::SquaredL2F32Scalar;
using simd::SquaredL2F32x4;

// The metric code of a build, or InvalidArgument "unsupported MetricType
// value: {}" above kMaxMetric.
Result<uint32_t> CheckedMetric(uint64_t metric);

// Higher is better; over min(len) components, cosine norms over full lengths.
float SimilarityScore(FloatSpan query, FloatSpan candidate, uint32_t metric);
// Lower is better; used to shape index graphs.
float GraphDistance(FloatSpan a, FloatSpan b, uint32_t metric);

// The encodings live with the stored-vector model; kernels and scores use
// them under these names.
using tarn::DenseSpan;
using tarn::DenseView;
using tarn::FloatToHalf;
using tarn::HalfToFloat;
using tarn::QuantizeFp16;
using tarn::QuantizeInt4;
using tarn::QuantizeInt8;

double SparseDot(const SparseVector& query, const SparseVector& candidate);

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_METRICS_H_
