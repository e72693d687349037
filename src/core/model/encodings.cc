// FP16, INT8 and INT4 encodings of dense vectors and their decoding.

// The decoders multiply and must not be contracted into fused operations
// either: a decoded vector feeds scores that are compared bit for bit.
#pragma GCC optimize("fp-contract=off")

#include "core/model/encodings.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarn {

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

DenseFp16 QuantizeFp16(std::span<const float> v) {
  DenseFp16 out;
  out.data.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) out.data[i] = FloatToHalf(v[i]);
  return out;
}

// ---- INT8 / INT4 -----------------------------------------------------------

namespace {

// NaN fails the comparison and so never becomes the maximum.
float MaxAbs(std::span<const float> v) {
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

DenseInt8 QuantizeInt8(std::span<const float> v) {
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

DenseInt4 QuantizeInt4(std::span<const float> v) {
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
    DecodeInt8(v.codes.data(), v.codes.size(), v.scale, out);
  }
  void operator()(const DenseFp16& v) const { DecodeFp16(v.data.data(), v.data.size(), out); }
  void operator()(const DenseInt4& v) const {
    DecodeInt4(v.nibbles.data(), Int4DecodedSize(v), v.scale, out);
  }
  // Callers handle these two without decoding.
  void operator()(const DenseF32&) const {}
  void operator()(const SparseVector&) const {}
};

}  // namespace

void DecodeFp16(const uint16_t* data, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = HalfToFloat(data[i]);
}

void DecodeInt8(const int8_t* codes, size_t n, float scale, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(codes[i]) * scale;
}

void DecodeInt4(const uint8_t* nibbles, size_t n, float scale, float* out) {
  for (size_t i = 0; i < n; ++i) {
    int8_t byte = static_cast<int8_t>(nibbles[i / 2]);
    // Low nibble: shift it to the top, then arithmetic shift back down.
    int32_t q = i % 2 == 0 ? static_cast<int8_t>(static_cast<uint8_t>(byte << 4)) >> 4 : byte >> 4;
    out[i] = static_cast<float>(q) * scale;
  }
}

size_t DecodedSize(const StoredVector& v) {
  switch (v.index()) {
    case 0:
      return std::get<DenseF32>(v).size();
    case 1:
      return std::get<DenseInt8>(v).codes.size();
    case 2:
      return std::get<DenseFp16>(v).data.size();
    case 3:
      return Int4DecodedSize(std::get<DenseInt4>(v));
    default:
      return 0;
  }
}

std::optional<DenseF32> DenseView(const StoredVector& v) {
  if (std::holds_alternative<SparseVector>(v)) return std::nullopt;
  if (const DenseF32* f = std::get_if<DenseF32>(&v)) return *f;
  DenseF32 out(DecodedSize(v));
  std::visit(Decoder{out.data()}, v);
  return out;
}

std::optional<std::span<const float>> DenseSpan(const StoredVector& v, DenseF32* scratch) {
  if (std::holds_alternative<SparseVector>(v)) return std::nullopt;
  if (const DenseF32* f = std::get_if<DenseF32>(&v)) return std::span<const float>(*f);
  // Scans reuse one scratch buffer, so after the first candidate this
  // allocates only when a longer vector comes along.
  scratch->resize(DecodedSize(v));
  std::visit(Decoder{scratch->data()}, v);
  return std::span<const float>(*scratch);
}

}  // namespace tarn
