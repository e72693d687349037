// The quantised forms of dense vectors: FP16 (IEEE binary16), INT8 and INT4
// with one scale per vector, and their decoding back to 32-bit floats. Pure
// functions; they never fail.
#ifndef TARN_CORE_MODEL_ENCODINGS_H_
#define TARN_CORE_MODEL_ENCODINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/model/types.h"

namespace tarn {

uint16_t FloatToHalf(float f);
float HalfToFloat(uint16_t h);

DenseFp16 QuantizeFp16(std::span<const float> v);
DenseInt8 QuantizeInt8(std::span<const float> v);
DenseInt4 QuantizeInt4(std::span<const float> v);

// Decoders over raw code arrays (the engine's column storage keeps codes
// contiguous); each writes n components to out.
void DecodeFp16(const uint16_t* data, size_t n, float* out);
void DecodeInt8(const int8_t* codes, size_t n, float scale, float* out);
// n <= 2 * the number of nibble bytes.
void DecodeInt4(const uint8_t* nibbles, size_t n, float scale, float* out);

// Components a dense form decodes to; an INT4 vector whose nibble array is
// shorter than its dim ends early. 0 for sparse vectors.
size_t DecodedSize(const StoredVector& v);

// Dense f32 components of any dense form (decoded), nothing for sparse.
std::optional<DenseF32> DenseView(const StoredVector& v);
// The same without allocating when the vector is already dense f32: returns
// a view of its components, or decodes into *scratch and views that.
std::optional<std::span<const float>> DenseSpan(const StoredVector& v, DenseF32* scratch);

}  // namespace tarn

#endif  // TARN_CORE_MODEL_ENCODINGS_H_
