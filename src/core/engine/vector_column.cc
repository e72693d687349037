/*
 * Keeps one vector column's values in flat arrays indexed by slot, with one array per stored form;
 * f32 rows sit in an AlignedFloats, and large ones are huge-page mappings that grow by moving
 * pages with mremap. Store fixes the column's length on the first vector when the schema left it
 * open, then grows each form's array only when that form is first written. It also counts the
 * slots holding each form, so Trim can free arrays that no slot uses. When ArrangeRows has built a
 * second copy of the f32 rows, f32() reads from that copy and Store writes to both.
 */
#include "core/engine/vector_column.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/base/huge_pages.h"
#include "core/model/encodings.h"
#include "core/simd/kernels.h"

namespace tarn {

namespace {

// A read-write anonymous mapping of `bytes` (a multiple of kHugePage) on a
// huge-page boundary, asking for huge pages.
void* MapHuge(size_t bytes) {
  // Maps one extra huge page so that a huge-page-aligned start followed by `bytes` always fits
  // inside; the unaligned head and the leftover tail are unmapped just below.
  void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next kHugePage boundary; when the mapping already starts on one, nothing is
  // cut at the head and the whole extra page is cut at the tail.
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + bytes + kHugePage;
  if (end > aligned + bytes)
    munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
#ifdef MADV_HUGEPAGE
  // Only advice: the mapping works with ordinary pages if the kernel gives no huge pages, so the
  // result is not checked.
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

// Frees memory the same way it was obtained: munmap for a mapping, free for a heap block. It then
// resets every field, so Reserve can start again from empty.
void AlignedFloats::Release() {
  if (mapped_bytes_ > 0) {
    munmap(data_, mapped_bytes_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_bytes_ = 0;
}

void AlignedFloats::Reserve(size_t n, size_t keep) {
  // Never shrinks, and keep is clamped to the old capacity so the copy below never reads past the
  // old block.
  if (n <= capacity_) return;
  keep = std::min(keep, capacity_);
  const size_t bytes = n * sizeof(float);
  // Only reached while the array is still on the heap: a mapped array already holds at least
  // kHugePage bytes, and n exceeds it.
  if (bytes < kHugePage) {
    void* p = AllocateMaybeHuge(bytes, kHugePage, 64);
    if (keep > 0) std::memcpy(p, data_, keep * sizeof(float));
    std::free(data_);
    data_ = static_cast<float*>(p);
    capacity_ = n;
    return;
  }
  // E.g. kHugePage of 2 MiB and n = 600,000 floats: 2,400,000 bytes round up to 4,194,304, so
  // capacity becomes 1,048,576 floats.
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* target = MapHuge(rounded);
  if (mapped_bytes_ > 0) {
    // The old pages take the place of the new mapping's start; the rest of
    // it stays untouched until written. The contents move whole, so `keep`
    // does not matter here.
    void* moved = mremap(data_, mapped_bytes_, rounded, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    // A failed mremap leaves the old mapping in place, so data_ stays valid; only the new target
    // is given back before throwing.
    if (moved == MAP_FAILED) {
      munmap(target, rounded);
      throw std::bad_alloc();
    }
  } else {
    // Moving from heap to mapping: the live floats are copied once, then the heap block is freed.
    if (keep > 0) std::memcpy(target, data_, keep * sizeof(float));
    std::free(data_);
  }
  data_ = static_cast<float*>(target);
  mapped_bytes_ = rounded;
  // Capacity counts the whole rounded mapping, so later Reserve calls up to that size return at
  // once.
  capacity_ = rounded / sizeof(float);
}

bool VectorColumn::Fits(const StoredVector& v) const {
  switch (v.index()) {
    case 0:
      // Alternatives in index order are f32, int8, fp16, int4; sparse or any other form falls to
      // default and is refused. A column with no fixed length yet accepts any length.
      return !fixed_ || std::get<DenseF32>(v).size() == dim_;
    case 1:
      return !fixed_ || std::get<DenseInt8>(v).codes.size() == dim_;
    case 2:
      return !fixed_ || std::get<DenseFp16>(v).data.size() == dim_;
    case 3: {
      // Only the regular shape is kept here: a hand-made dim that disagrees
      // with the nibble count stays with the document as written.
      const auto& q = std::get<DenseInt4>(v);
      const uint64_t dim = fixed_ ? dim_ : q.dim;
      // E.g. dim 5 needs 3 nibble bytes; dim must also fit the uint32 dim_.
      return q.dim == dim && q.nibbles.size() == (dim + 1) / 2 && dim <= 0xFFFFFFFFu;
    }
    default:
      return false;
  }
}

void VectorColumn::ReserveSlots(size_t n) {
  if (n <= kinds_.size()) return;
  // Grows by at least half again: with 1000 slots, asking for 1001 grows to 1500, so a run of
  // inserts copies arrays only now and then.
  size_t cap = std::max(n, kinds_.size() + kinds_.size() / 2);
  GrowTo(cap);
}

std::span<char> VectorColumn::F32Room(size_t from, size_t to) {
  // E.g. dim 4, from 10 to 12: the span starts 160 bytes into the f32 array and is 32 bytes long.
  if (counts_[kF32] == 0 || dim_ == 0 || to <= from) return {};
  ReserveSlots(to);
  char* base = reinterpret_cast<char*>(f32_.data());
  return {base + from * dim_ * sizeof(float), (to - from) * dim_ * sizeof(float)};
}

void VectorColumn::GrowTo(size_t n) {
  const size_t old = kinds_.size();
  kinds_.resize(n, kNone);
  const size_t d = dim_;
  // Only forms already in use are extended; an array that is still empty is created later by
  // Store. New kinds_ entries are kNone and new listed_row_ entries are kUnlisted, so f32() reads
  // a new slot from the slot-ordered rows.
  if (counts_[kF32] > 0 || f32_.capacity() > 0) {
    f32_.Reserve(n * d, old * d);
    sqnorm_.resize(n);
  }
  if (!fp16_.empty()) fp16_.resize(n * d);
  if (!int8_.empty()) int8_.resize(n * d);
  if (!int4_.empty()) int4_.resize(n * Int4Bytes());
  if (!scales_.empty()) scales_.resize(n);
  if (!listed_row_.empty()) listed_row_.resize(n, kUnlisted);
}

void VectorColumn::Store(Slot s, const StoredVector& v) {
  if (!fixed_) {
    fixed_ = true;
    // The first vector stored fixes the length of a column the schema
    // leaves open.
    switch (v.index()) {
      case 0:
        dim_ = static_cast<uint32_t>(std::get<DenseF32>(v).size());
        break;
      case 1:
        dim_ = static_cast<uint32_t>(std::get<DenseInt8>(v).codes.size());
        break;
      case 2:
        dim_ = static_cast<uint32_t>(std::get<DenseFp16>(v).data.size());
        break;
      default:
        dim_ = static_cast<uint32_t>(std::get<DenseInt4>(v).dim);
        break;
    }
  }
  if (s >= kinds_.size()) ReserveSlots(size_t{s} + 1);
  // The old form's count drops even when the new vector has the same form (the increment at the
  // end restores it). Bytes left behind in another form's array stay dead until Trim.
  if (kinds_[s] != kNone) --counts_[kinds_[s]];
  const size_t d = dim_;
  const size_t n = kinds_.size();
  switch (v.index()) {
    case 0: {
      if (f32_.capacity() < n * d || sqnorm_.size() < n) {
        // Keeps every float already held; this path runs for the first f32 vector, or after Trim
        // freed the array.
        f32_.Reserve(n * d, f32_.capacity());
        sqnorm_.resize(n);
      }
      const DenseF32& f = std::get<DenseF32>(v);
      float* dst = f32_.data() + s * d;
      if (d > 0) std::memcpy(dst, f.data(), d * sizeof(float));
      sqnorm_[s] = simd::DotF32(dst, dst, d);
      // Keeps the arranged copy current, since f32() prefers it; a slot that was not arranged
      // stays unarranged.
      if (s < listed_row_.size() && listed_row_[s] != kUnlisted && d > 0) {
        std::memcpy(listed_.data() + size_t{listed_row_[s]} * d, dst, d * sizeof(float));
      }
      kinds_[s] = kF32;
      break;
    }
    case 1: {
      if (int8_.size() < n * d) int8_.resize(n * d);
      if (scales_.size() < n) scales_.resize(n);
      const DenseInt8& q = std::get<DenseInt8>(v);
      std::copy(q.codes.begin(), q.codes.end(), int8_.begin() + s * d);
      scales_[s] = q.scale;
      kinds_[s] = kInt8;
      break;
    }
    case 2: {
      if (fp16_.size() < n * d) fp16_.resize(n * d);
      const DenseFp16& q = std::get<DenseFp16>(v);
      std::copy(q.data.begin(), q.data.end(), fp16_.begin() + s * d);
      kinds_[s] = kFp16;
      break;
    }
    default: {
      const size_t nb = Int4Bytes();
      if (int4_.size() < n * nb) int4_.resize(n * nb);
      if (scales_.size() < n) scales_.resize(n);
      const DenseInt4& q = std::get<DenseInt4>(v);
      std::copy(q.nibbles.begin(), q.nibbles.end(), int4_.begin() + s * nb);
      scales_[s] = q.scale;
      kinds_[s] = kInt4;
      break;
    }
  }
  ++counts_[kinds_[s]];
}

StoredVector VectorColumn::Get(Slot s) const {
  const size_t d = dim_;
  switch (kinds_[s]) {
    case kF32: {
      const float* p = f32(s);
      return DenseF32(p, p + d);
    }
    case kInt8: {
      DenseInt8 q;
      q.codes.assign(int8_.begin() + s * d, int8_.begin() + (s + 1) * d);
      q.scale = scales_[s];
      return q;
    }
    case kFp16: {
      DenseFp16 q;
      q.data.assign(fp16_.begin() + s * d, fp16_.begin() + (s + 1) * d);
      return q;
    }
    default: {
      const size_t nb = Int4Bytes();
      DenseInt4 q;
      q.nibbles.assign(int4_.begin() + s * nb, int4_.begin() + (s + 1) * nb);
      q.scale = scales_[s];
      // An int4 vector's dim is not stored per slot, so it comes back as the column's length.
      q.dim = d;
      return q;
    }
  }
}

const float* VectorColumn::Dense(Slot s, float* out) const {
  const size_t d = dim_;
  switch (kinds_[s]) {
    // Returns a pointer into storage (possibly the arranged copy) and leaves out untouched; the
    // other forms decode into out.
    case kF32:
      return f32(s);
    case kInt8:
      DecodeInt8(int8_.data() + s * d, d, scales_[s], out);
      return out;
    case kFp16:
      DecodeFp16(fp16_.data() + s * d, d, out);
      return out;
    default:
      DecodeInt4(int4_.data() + s * Int4Bytes(), d, scales_[s], out);
      return out;
  }
}

void VectorColumn::ArrangeRows(std::span<const Slot> slots) {
  // Drops the old arrangement first, so has_f32 and the copies below read the slot-ordered rows.
  // No matching slot or dim 0 leaves nothing arranged.
  listed_.Release();
  std::vector<uint32_t>().swap(listed_row_);
  std::vector<uint32_t> row_of;
  std::vector<Slot> listed;
  for (Slot s : slots) {
    if (!has_f32(s)) continue;
    if (row_of.empty()) row_of.assign(kinds_.size(), kUnlisted);
    // A duplicate slot keeps its first row.
    if (row_of[s] != kUnlisted) continue;
    row_of[s] = static_cast<uint32_t>(listed.size());
    listed.push_back(s);
  }
  if (listed.empty() || dim_ == 0) return;
  const size_t d = dim_;
  listed_.Reserve(listed.size() * d, 0);
  for (size_t r = 0; r < listed.size(); ++r) {
    std::memcpy(listed_.data() + r * d, f32_.data() + size_t{listed[r]} * d, d * sizeof(float));
  }
  listed_row_ = std::move(row_of);
}

void VectorColumn::Trim() {
  // The arranged copy only mirrors f32 rows, so it goes with them.
  if (counts_[kF32] == 0) {
    f32_.Release();
    std::vector<float>().swap(sqnorm_);
    listed_.Release();
    std::vector<uint32_t>().swap(listed_row_);
  }
  if (counts_[kFp16] == 0) std::vector<uint16_t>().swap(fp16_);
  if (counts_[kInt8] == 0) std::vector<int8_t>().swap(int8_);
  if (counts_[kInt4] == 0) std::vector<uint8_t>().swap(int4_);
  // scales_ serves both int8 and int4, so it is freed only when neither form is left.
  if (counts_[kInt8] == 0 && counts_[kInt4] == 0) std::vector<float>().swap(scales_);
}

}  // namespace tarn
