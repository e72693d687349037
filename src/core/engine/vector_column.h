// One vector column's storage: every document's vector of the column's
// length lives in a flat array indexed by slot (dense f32 64-byte aligned,
// quantised forms as contiguous codes with a scale per slot), so a scan reads
// one matrix and an index visit is an offset computation. An IVF build adds
// a second copy of the posted f32 rows, laid out list after list, which the
// probe's candidates are read from. Vectors of another length and sparse
// vectors are not stored here (the engine keeps them with the document).
#ifndef TARN_CORE_ENGINE_VECTOR_COLUMN_H_
#define TARN_CORE_ENGINE_VECTOR_COLUMN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/base/slot.h"
#include "core/model/types.h"

namespace tarn {

// A growable float array aligned for vector loads. Small arrays live on the
// heap; from 2 MiB on, the array is its own mapping on huge-page boundaries,
// and growing it moves its pages into a larger mapping instead of copying
// them: an insert-heavy load would otherwise zero and copy the column over
// again at every growth.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  ~AlignedFloats() { Release(); }

  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // Keeps the first `keep` floats; the new room is not cleared.
  void Reserve(size_t n, size_t keep);
  void Release();

 private:
  float* data_ = nullptr;
  size_t capacity_ = 0;
  size_t mapped_bytes_ = 0;  // > 0: data_ is a mapping of this length
};

class VectorColumn {
 public:
  // What a slot holds on this column.
  enum Kind : uint8_t { kNone = 0, kF32 = 1, kFp16 = 2, kInt8 = 3, kInt4 = 4 };

  VectorColumn(std::string name, uint32_t dimension)
      : name_(std::move(name)), dim_(dimension), fixed_(dimension != 0) {}

  const std::string& name() const { return name_; }
  void Rename(std::string name) { name_ = std::move(name); }
  // The length of the vectors stored here; 0 until the first one arrives
  // when the schema fixes none.
  uint32_t dim() const { return dim_; }
  Kind kind(Slot s) const { return s < kinds_.size() ? Kind(kinds_[s]) : kNone; }
  bool has_f32(Slot s) const { return kind(s) == kF32; }
  // How many of slots[0 .. max-1] continue the run slots[0], slots[0]+1,
  // ... with each of them holding an f32 vector.
  size_t F32RunLength(const Slot* slots, size_t max) const {
    const Slot first = slots[0];
    max = std::min(max, kinds_.size() > first ? kinds_.size() - first : 0);
    const uint8_t* k = kinds_.data() + first;
    size_t n = 0;
    while (n < max && slots[n] == first + n && k[n] == kF32) ++n;
    return n;
  }

  // REQUIRES: has_f32(s).
  const float* f32(Slot s) const {
    if (s < listed_row_.size() && listed_row_[s] != kUnlisted) {
      return listed_.data() + size_t{listed_row_[s]} * dim_;
    }
    return f32_.data() + size_t{s} * dim_;
  }
  // The row of slot s in the slot-ordered array, where neighbouring slots
  // have neighbouring rows. Holds the same floats as f32(s).
  // REQUIRES: has_f32(s).
  const float* f32_in_slot_order(Slot s) const { return f32_.data() + size_t{s} * dim_; }
  // Dot of the stored f32 vector with itself, computed once when stored.
  float squared_norm(Slot s) const { return sqnorm_[s]; }
  // Asks the cache for slot s's f32 row ahead of its use: a scan is bound by
  // memory latency, which the hardware prefetcher hides only in part.
  // `from_memory`: the rows come from DRAM rather than the last-level cache;
  // they are then asked into L2 only, which keeps more requests in flight.
  void PrefetchF32(Slot s, bool from_memory = false) const {
    if (s < listed_row_.size() && listed_row_[s] != kUnlisted) {
      // Arranged rows are read list after list, a stream the hardware
      // prefetcher follows; asking for each of their lines as well only
      // takes the fill buffers the stream needs (an eighth of a probe's
      // time at 384 components).
      __builtin_prefetch(listed_.data() + size_t{listed_row_[s]} * dim_);
      return;
    }
    const char* p = reinterpret_cast<const char*>(f32(s));
    const size_t bytes = size_t{dim_} * sizeof(float);
    if (from_memory) {
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 0, 1);
    } else {
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
  }
  // The same for the stored squared norm of slot s.
  void PrefetchNorm(Slot s) const {
    if (s < sqnorm_.size()) __builtin_prefetch(sqnorm_.data() + s);
  }
  const float* f32_base() const { return f32_.data(); }
  const uint8_t* kinds() const { return kinds_.data(); }
  size_t slot_capacity() const { return kinds_.size(); }

  // Whether `v` has a form and length this column stores.
  bool Fits(const StoredVector& v) const;
  // Stores `v` at slot s. REQUIRES: Fits(v).
  void Store(Slot s, const StoredVector& v);
  void Clear(Slot s) {
    if (s < kinds_.size() && kinds_[s] != kNone) {
      --counts_[kinds_[s]];
      kinds_[s] = kNone;
    }
  }
  // The stored vector in its own form. REQUIRES: kind(s) != kNone.
  StoredVector Get(Slot s) const;
  // Decoded components of a stored vector into out (dim() floats), or a
  // pointer to them for f32. REQUIRES: kind(s) != kNone.
  const float* Dense(Slot s, float* out) const;

  // Copies the f32 rows of `slots` (each once, those holding one) into an
  // array of their own in that order, which f32() reads from then on and
  // Store() keeps current: an IVF probe then reads each posting list as
  // one stream instead of gathering rows from across the column. Replaces
  // any earlier arrangement; no such slot drops it.
  void ArrangeRows(std::span<const Slot> slots);
  // Bytes the arrangement holds beyond the slot-ordered arrays.
  size_t arranged_bytes() const {
    return listed_.capacity() * sizeof(float) + listed_row_.size() * sizeof(uint32_t);
  }

  // Makes room for slots [0, n).
  void ReserveSlots(size_t n);
  // The bytes of the f32 array that slots [from, to) will take, once there
  // is room for them; empty when the column holds no f32 vector yet.
  std::span<char> F32Room(size_t from, size_t to);
  // Returns memory no slot uses: arrays of forms no slot holds any more.
  void Trim();

 private:
  void GrowTo(size_t n);
  size_t Int4Bytes() const { return (size_t{dim_} + 1) / 2; }

  std::string name_;
  uint32_t dim_;
  bool fixed_;  // dim_ is the column's length (else no vector came yet)
  std::vector<uint8_t> kinds_;
  // Slots holding each form; an array whose count drops to 0 is released.
  size_t counts_[5] = {};
  AlignedFloats f32_;
  std::vector<float> sqnorm_;
  std::vector<uint16_t> fp16_;
  std::vector<int8_t> int8_;
  std::vector<uint8_t> int4_;
  std::vector<float> scales_;  // int8 and int4
  // The arranged rows (ArrangeRows): per slot its row in listed_, or
  // kUnlisted; empty when nothing is arranged.
  static constexpr uint32_t kUnlisted = 0xFFFFFFFFu;
  AlignedFloats listed_;
  std::vector<uint32_t> listed_row_;
};

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_VECTOR_COLUMN_H_
