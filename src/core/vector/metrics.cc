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

// ---- FP16 ------------------------------------------------------------------

uint16_t FloatToHalf(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t e = (x >> 23) & 0xFFu;
  uint32_t m = x & 0x7FFFFFu;
  if (e < 102) return static_cast<uint16_t>(sign);
  if (e <= 112) {
    // Subnormal half: truncated, not rounded.
    return static_cast<uint16_t>(sign | (((m | 0x800000u) >> (113 - e)) >> 13));
  }
  if (e <= 142) {
    // Adding 0x1000 rounds half-up; a carry out of the mantissa moves into
    // the exponent, and from e = 142 it lands exactly on infinity.
    uint32_t h = ((e - 112) << 10) + ((m + 0x1000u) >> 13);
    return static_cast<uint16_t>(sign | h);
  }
  return static_cast<uint16_t>(sign | 0x7C00u);  // too large, infinite or NaN
}

float HalfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t m = h & 0x3FFu;
  uint32_t bits;
  if (e == 0x1F) {
    bits = sign | 0x7F800000u | (m << 13);
  } else if (e != 0) {
    bits = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    bits = sign;
  } else {
    // m * 2^-24: move the leading one to bit 10 and lower the exponent to match.
    uint32_t shift = static_cast<uint32_t>(std::countl_zero(m)) - 21;
    bits = sign | ((113 - shift) << 23) | (((m << shift) & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

DenseFp16 QuantizeFp16(FloatSpan v) {
  DenseFp16 out;
  out.data.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) out.data[i] = FloatToHalf(v[i]);
  return out;
}

// ---- INT8 / INT4 -----------------------------------------------------------

namespace {

// NaN fails the comparison and so never becomes the maximum.
float MaxAbs(FloatSpan v) {
  float maxabs = 0.0f;
  for (float x : v) {
    float a = std::fabs(x);
    if (a > maxabs) maxabs = a;
  }
  return maxabs;
}

// round() takes halves away from zero; NaN is tested first because no clamp
// comparison would catch it.
int32_t QuantizeComponent(float x, float r, float limit) {
  float q = std::round(x * r);
  if (std::isnan(q)) return 0;
  return static_cast<int32_t>(std::clamp(q, -limit, limit));
}

}  // namespace

DenseInt8 QuantizeInt8(FloatSpan v) {
  float maxabs = MaxAbs(v);
  DenseInt8 out;
  out.scale = maxabs != 0.0f ? maxabs / 127.0f : 1.0f;
  float r = 1.0f / out.scale;
  out.codes.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    out.codes[i] = static_cast<int8_t>(QuantizeComponent(v[i], r, 127.0f));
  }
  return out;
}

DenseInt4 QuantizeInt4(FloatSpan v) {
  float maxabs = MaxAbs(v);
  DenseInt4 out;
  out.scale = maxabs != 0.0f ? maxabs / 7.0f : 1.0f;
  out.dim = v.size();
  float r = 1.0f / out.scale;
  out.nibbles.assign((v.size() + 1) / 2, 0);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t nibble = static_cast<uint32_t>(QuantizeComponent(v[i], r, 7.0f)) & 0xFu;
    out.nibbles[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? nibble : nibble << 4);
  }
  return out;
}

// ---- Views -----------------------------------------------------------------

namespace {

// A short nibble array ends the decoding early, whatever dim says.
size_t Int4DecodedSize(const DenseInt4& v) {
  return static_cast<size_t>(std::min<uint64_t>(v.dim, uint64_t{2} * v.nibbles.size()));
}

// Writes the decoding of a non-f32 dense form into out, which has room for
// DecodedSize(v) components.
struct Decoder {
  float* out;
  void operator()(const DenseInt8& v) const {
    for (size_t i = 0; i < v.codes.size(); ++i) out[i] = static_cast<float>(v.codes[i]) * v.scale;
  }
  void operator()(const DenseFp16& v) const {
    for (size_t i = 0; i < v.data.size(); ++i) out[i] = HalfToFloat(v.data[i]);
  }
  void operator()(const DenseInt4& v) const {
    size_t n = Int4DecodedSize(v);
    for (size_t i = 0; i < n; ++i) {
      int8_t byte = static_cast<int8_t>(v.nibbles[i / 2]);
      // Low nibble: shift it to the top, then arithmetic shift back down.
      int32_t q = i % 2 == 0 ? static_cast<int8_t>(static_cast<uint8_t>(byte << 4)) >> 4
                             : byte >> 4;
      out[i] = static_cast<float>(q) * v.scale;
    }
  }
  // Callers handle these two without decoding.
  void operator()(const DenseF32&) const {}
  void operator()(const SparseVector&) const {}
};

size_t DecodedSize(const StoredVector& v) {
  switch (v.index()) {
    case 0: return std::get<DenseF32>(v).size();
    case 1: return std::get<DenseInt8>(v).codes.size();
    case 2: return std::get<DenseFp16>(v).data.size();
    case 3: return Int4DecodedSize(std::get<DenseInt4>(v));
    default: return 0;
  }
}

}  // namespace

std::optional<DenseF32> DenseView(const StoredVector& v) {
  if (std::holds_alternative<SparseVector>(v)) return std::nullopt;
  if (const DenseF32* f = std::get_if<DenseF32>(&v)) return *f;
  DenseF32 out(DecodedSize(v));
  std::visit(Decoder{out.data()}, v);
  return out;
}

std::optional<FloatSpan> DenseSpan(const StoredVector& v, DenseF32* scratch) {
  if (std::holds_alternative<SparseVector>(v)) return std::nullopt;
  if (const DenseF32* f = std::get_if<DenseF32>(&v)) return FloatSpan(*f);
  // Scans reuse one scratch buffer, so after the first candidate this
  // allocates only when a longer vector comes along.
  scratch->resize(DecodedSize(v));
  std::visit(Decoder{scratch->data()}, v);
  return FloatSpan(*scratch);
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
