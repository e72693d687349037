// Scores must round exactly as SimilarityScore does.
#pragma GCC optimize("fp-contract=off")

#include "core/index/slot_scorer.h"

#include <algorithm>
#include <cmath>

namespace tarn::vec {

// When the engine has no column of this name, column_ is null and Score and F32 fall back to the
// per-slot side vectors found under name_. ScoreColumn, ScoreColumnRun and FinishRows's cosine
// path read column_ without a check, so they need a real column.
SlotScorer::SlotScorer(const CollectionEngine& engine, std::string_view column, uint32_t metric)
    : engine_(engine), name_(column), column_(engine.column(column)), metric_(metric) {}

// SetQuery must come before any scoring. q_ keeps only a view, so the caller's query buffer must
// outlive the scoring calls that follow it.
void SlotScorer::SetQuery(FloatSpan query) {
  q_ = query;
  if (metric_ == kCosine) {
    // The query's norm once per query instead of once per candidate; the
    // same operations on the same operands, so the same bits.
    qnorm_sq_ = DotF32(q_.data(), q_.data(), q_.size());
    qnorm_ = std::sqrt(qnorm_sq_);
  }
}

// L2 is negated so that higher is better for every metric, as in SimilarityScore. A query with
// zero norm scores 0 under cosine, matching Cosine's nullopt turned into 0.
float SlotScorer::Finish(float raw, float sqnorm) const {
  switch (metric_) {
    case kL2:
      return -raw;
    case kCosine:
      return qnorm_sq_ == 0.0f ? 0.0f : CosineOfDot(raw, sqnorm, qnorm_);
    default:
      return raw;
  }
}

// The raw term runs over the shorter length, but the candidate's norm runs over its full length.
// For example, with a 3-long query and a 4-long candidate, the dot product covers 3 components and
// sqnorm covers all 4, as SimilarityScore's cosine does.
float SlotScorer::ScoreSpan(FloatSpan c) const {
  const size_t n = std::min(q_.size(), c.size());
  const float raw =
      metric_ == kL2 ? SquaredL2F32(q_.data(), c.data(), n) : DotF32(q_.data(), c.data(), n);
  const float sqnorm = metric_ == kCosine ? DotF32(c.data(), c.data(), c.size()) : 0.0f;
  return Finish(raw, sqnorm);
}

// The result is written through out only when true is returned. A kNone row goes on to the side
// vectors, an f32 row uses the column's cached squared norm, and any other encoding is decoded
// first. False means the slot has no usable vector under name_.
bool SlotScorer::Score(Slot s, float* out) {
  if (column_ != nullptr) {
    switch (column_->kind(s)) {
      case VectorColumn::kNone:
        break;
      case VectorColumn::kF32: {
        const size_t d = column_->dim();
        const float* c = column_->f32(s);
        const size_t n = std::min(q_.size(), d);
        const float raw = metric_ == kL2 ? SquaredL2F32(q_.data(), c, n) : DotF32(q_.data(), c, n);
        *out = Finish(raw, metric_ == kCosine ? column_->squared_norm(s) : 0.0f);
        return true;
      }
      default: {
        // Dense is given scratch_, sized to the column's dimension, as room for the decoded row.
        scratch_.resize(column_->dim());
        const float* c = column_->Dense(s, scratch_.data());
        *out = ScoreSpan(FloatSpan(c, column_->dim()));
        return true;
      }
    }
  }
  const NameMap<StoredVector>& side = engine_.side_vectors(s);
  if (side.empty()) return false;
  const StoredVector* v = side.Find(name_);
  if (v == nullptr) return false;
  std::optional<FloatSpan> span = DenseSpan(*v, &scratch_);
  if (!span) return false;
  *out = ScoreSpan(*span);
  return true;
}

// Only dense f32 vectors are exposed, so the caller can feed them to the f32 kernels directly.
// Side vectors of any other encoding give false.
bool SlotScorer::F32(Slot s, FloatSpan* out) const {
  if (column_ != nullptr && column_->has_f32(s)) {
    *out = FloatSpan(column_->f32(s), column_->dim());
    return true;
  }
  const StoredVector* v = engine_.side_vectors(s).Find(name_);
  const DenseF32* f = v == nullptr ? nullptr : std::get_if<DenseF32>(v);
  if (f == nullptr) return false;
  *out = FloatSpan(*f);
  return true;
}

// Mixed slots are scored in groups of up to four that share the effective length n, because the x4
// kernel takes one n. For example, effective lengths 8, 8 and 5 give a group of two and then a
// group of one.
void SlotScorer::ScoreF32(std::span<const Slot> slots, float* out) const {
  // Rows of the column, the usual case, need no lookup or length check each.
  if (column_ != nullptr &&
      std::all_of(slots.begin(), slots.end(), [this](Slot s) { return column_->has_f32(s); })) {
    return ScoreColumn(slots, out);
  }
  size_t i = 0;
  FloatSpan spans[4];
  while (i < slots.size()) {
    F32(slots[i], &spans[0]);
    const size_t n = std::min(q_.size(), spans[0].size());
    size_t count = 1;
    while (count < 4 && i + count < slots.size()) {
      F32(slots[i + count], &spans[count]);
      if (std::min(q_.size(), spans[count].size()) != n) break;
      ++count;
    }
    const float* rows[4];
    // Unused lanes repeat the group's last row, so the kernel always reads four valid rows. Their
    // results past count are never stored.
    for (size_t k = 0; k < 4; ++k) rows[k] = spans[std::min(k, count - 1)].data();
    float raw[4];
    if (metric_ == kL2) {
      SquaredL2F32x4(q_.data(), rows, n, raw);
    } else {
      DotF32x4(q_.data(), rows, n, raw);
    }
    for (size_t k = 0; k < count; ++k) {
      const Slot s = slots[i + k];
      float sqnorm = 0.0f;
      if (metric_ == kCosine) {
        // A column row's squared norm comes from the column's cache. A side vector's norm is
        // computed over its full length.
        sqnorm = column_ != nullptr && column_->has_f32(s)
                     ? column_->squared_norm(s)
                     : DotF32(spans[k].data(), spans[k].data(), spans[k].size());
      }
      out[i + k] = Finish(raw[k], sqnorm);
    }
    i += count;
  }
}

// out holds the kernel's raw values, which are finished in place. Inner product needs no change,
// and cosine works in blocks of 64 to match the stack buffer of norms.
template <class SlotOf>
void SlotScorer::FinishRows(size_t count, SlotOf slot_of, float* out) const {
  if (metric_ == kL2) {
    for (size_t i = 0; i < count; ++i) out[i] = Finish(out[i], 0.0f);
  } else if (metric_ == kCosine) {
    if (qnorm_sq_ == 0.0f) {
      std::fill_n(out, count, 0.0f);
      return;
    }
    // Finish's cosine, eight lanes at a time.
    float sqnorm[64];
    for (size_t i = 0; i < count; i += 64) {
      const size_t m = std::min<size_t>(64, count - i);
      for (size_t k = 0; k < m; ++k) sqnorm[k] = column_->squared_norm(slot_of(i + k));
      CosineFromDot(out + i, sqnorm, qnorm_, m, out + i);
    }
  }
}

// Row addresses are gathered 64 at a time, each block filling out + i. Every slot must have an f32
// row, as ScoreF32 checks before calling this.
void SlotScorer::ScoreColumn(std::span<const Slot> slots, float* out) const {
  const size_t n = std::min(q_.size(), size_t{column_->dim()});
  // The kernel runs over a block of row addresses, and the metric's finish
  // is one pass after it: in a scan bound by memory, code between the
  // kernel's rows keeps fewer of them in flight.
  const float* rows[64];
  for (size_t i = 0; i < slots.size(); i += 64) {
    const size_t m = std::min<size_t>(64, slots.size() - i);
    for (size_t k = 0; k < m; ++k) rows[k] = column_->f32(slots[i + k]);
    if (metric_ == kL2) {
      SquaredL2F32Gather(q_.data(), rows, n, m, out + i);
    } else {
      DotF32Gather(q_.data(), rows, n, m, out + i);
    }
  }
  FinishRows(
      slots.size(), [slots](size_t i) { return slots[i]; }, out);
}

// Scores the count consecutive slots starting at first, reading them straight from the
// slot-ordered array.
void SlotScorer::ScoreColumnRun(Slot first, size_t count, float* out) const {
  // Rows one stride apart in the slot-ordered array: no address is loaded, and
  // the kernel walks them as one array.
  const size_t n = std::min(q_.size(), size_t{column_->dim()});
  if (metric_ == kL2) {
    SquaredL2F32Rows(q_.data(), column_->f32_in_slot_order(first), column_->dim(), n, count, out);
  } else {
    DotF32Rows(q_.data(), column_->f32_in_slot_order(first), column_->dim(), n, count, out);
  }
  FinishRows(
      count, [first](size_t i) { return static_cast<Slot>(first + i); }, out);
}

// The bitset holds one bit per slot up to the largest slot in the engine's order. For example, a
// largest slot of 130 gives 130/64 + 1 = 3 words. Positions at or past count are skipped.
AllowedSlots::AllowedSlots(const CollectionEngine& engine, const std::vector<uint32_t>& positions) {
  size_t max_slot = 0;
  for (Slot s : engine.order()) max_slot = std::max<size_t>(max_slot, s);
  bits_.assign(max_slot / 64 + 1, 0);
  for (uint32_t pos : positions) {
    if (pos >= engine.count()) continue;
    const Slot s = engine.slot_at(pos);
    bits_[s >> 6] |= uint64_t{1} << (s & 63);
  }
}

// Without slots the result has no words, so Has sees no slot as allowed.
AllowedSlots AllowedSlots::Of(std::span<const Slot> slots) {
  AllowedSlots out;
  Slot max_slot = 0;
  for (Slot s : slots) max_slot = std::max(max_slot, s);
  if (slots.empty()) return out;
  out.bits_.assign(max_slot / 64 + 1, 0);
  for (Slot s : slots) out.bits_[s >> 6] |= uint64_t{1} << (s & 63);
  return out;
}

// A slot passes if it, or any slot that shares its id, is allowed.
bool AllowedSlots::HasId(const CollectionEngine& engine, Slot first) const {
  if (Has(first)) return true;
  const std::vector<Slot>* same = engine.SameId(engine.id(first));
  if (same == nullptr) return false;
  for (Slot s : *same) {
    if (Has(s)) return true;
  }
  return false;
}

}  // namespace tarn::vec
