// The one distance object of similarity search: bound to a column and a
// query, it scores slots of the engine for the scan, the graph search and
// the IVF probe alike, in every metric and for every encoding, with the
// same float operations as SimilarityScore (bit for bit).
#ifndef TARN_CORE_INDEX_SLOT_SCORER_H_
#define TARN_CORE_INDEX_SLOT_SCORER_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/index/metrics.h"

namespace tarn::vec {

class SlotScorer {
 public:
  SlotScorer(const CollectionEngine& engine, std::string_view column, uint32_t metric);

  // REQUIRES: `query` outlives the scorer's use.
  void SetQuery(FloatSpan query);

  // The score of the slot's vector on the column in any dense form (quantised
  // ones decoded); false when the slot has no dense vector there.
  bool Score(Slot s, float* out);

  // The dense f32 vector on the column at slot s (column arrays or the
  // document's own), or an empty span with false.
  bool F32(Slot s, FloatSpan* out) const;
  // Scores of dense f32 vectors: out[i] for slots[i]; four at a time where
  // lengths agree. REQUIRES: F32(slot) holds for every slot.
  void ScoreF32(std::span<const Slot> slots, float* out) const;

  // Scores of f32 vectors of the column's arrays, any number of them.
  // REQUIRES: column()->has_f32(s) for every slot.
  void ScoreColumn(std::span<const Slot> slots, float* out) const;
  // The same for the neighbouring slots first .. first+count-1.
  // REQUIRES: column()->has_f32(s) for each of them.
  void ScoreColumnRun(Slot first, size_t count, float* out) const;

  const VectorColumn* column() const { return column_; }

 private:
  float Finish(float raw, float sqnorm) const;
  template <class SlotOf>
  void FinishRows(size_t count, SlotOf slot_of, float* out) const;
  float ScoreSpan(FloatSpan c) const;

  const CollectionEngine& engine_;
  std::string_view name_;
  const VectorColumn* column_;  // null: the name has no schema column
  uint32_t metric_;
  FloatSpan q_;
  float qnorm_sq_ = 0.0f;
  float qnorm_ = 0.0f;
  std::vector<float> scratch_;  // decoded quantised vectors
};

// The slots a query may return, as a bitset over slots; an identifier is
// allowed when any document holding it is.
class AllowedSlots {
 public:
  AllowedSlots() = default;
  AllowedSlots(const CollectionEngine& engine, const std::vector<uint32_t>& positions);
  // Exactly the given slots.
  static AllowedSlots Of(std::span<const Slot> slots);
  bool Has(Slot s) const { return s < bits_.size() * 64 && (bits_[s >> 6] >> (s & 63)) & 1; }
  // Whether the id whose first document is at `first` is allowed.
  bool HasId(const CollectionEngine& engine, Slot first) const;

 private:
  std::vector<uint64_t> bits_;
};

// Everything an index search resolves identifiers against.
struct LiveDocs {
  const CollectionEngine& engine;
  std::string_view column;
  const IndexLinks* links;      // null: the column has no built index
  const AllowedSlots* allowed;  // null: no allowed set
  bool Allowed(Slot first_doc) const {
    return allowed == nullptr || (first_doc != kNoSlot && allowed->HasId(engine, first_doc));
  }
};

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_SLOT_SCORER_H_
