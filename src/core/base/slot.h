// Dense document slots: every live document of a collection occupies one,
// and every column array, index link and posting is indexed by it.
#ifndef TARN_CORE_BASE_SLOT_H_
#define TARN_CORE_BASE_SLOT_H_

#include <cstdint>

namespace tarn {

using Slot = uint32_t;
inline constexpr Slot kNoSlot = 0xFFFFFFFFu;

}  // namespace tarn

#endif  // TARN_CORE_BASE_SLOT_H_
