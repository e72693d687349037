// Small numeric rules shared by the builders, the searches and the query
// plan: saturating unsigned arithmetic, integer ceil(sqrt), and the total
// orders used to rank scores and distances (a NaN must neither crash a sort
// nor displace a real value).
#ifndef TARN_CORE_BASE_NUMERIC_H_
#define TARN_CORE_BASE_NUMERIC_H_

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarn {

inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// `v` narrowed to 32 bits, the largest value standing for anything above.
inline uint32_t Saturate32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

// ceil(sqrt(n)) in integers, exact over the whole range (a double square
// root alone can be one off for large n).
inline uint64_t CeilSqrt(uint64_t n) {
  using U128 = unsigned __int128;
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r > 0 && U128(r) * r > n) --r;
  while (U128(r + 1) * (r + 1) <= n) ++r;
  return U128(r) * r == n ? r : r + 1;
}

// Whether score a ranks strictly before score b: higher first, NaN below
// every number, NaNs tied with each other as equal scores are.
template <class F>
inline bool ScoreBefore(F a, F b) {
  return a > b || (b != b && a == a);
}

// Whether distance a is strictly nearer than distance b: lower first, NaN
// above every number, so a NaN never wins a nearest test.
template <class F>
inline bool DistanceBefore(F a, F b) {
  return a < b || (b != b && a == a);
}

}  // namespace tarn

#endif  // TARN_CORE_BASE_NUMERIC_H_
