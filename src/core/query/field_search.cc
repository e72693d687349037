// The query stages served by the scalar and full-text indexes: the
// candidate pre-filter of equality maps and the full-text branch.
#include "core/query/field_search.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/text/fts_query.h"

namespace tarn::query::internal {
namespace {

// True only for the string "and". "AND", a non-string value or a missing key all give false.
bool AndOperator(const Query& q) {
  if (!q.param) return false;
  const json::Value* op = q.param->Find("operator");
  return op != nullptr && op->is_string() && op->as_string() == "and";
}

// An empty map counts as no map, so callers skip equality filtering.
const NameMap<json::Value>* EqualityMap(const Query& q) {
  return q.filter && !q.filter->empty() ? &*q.filter : nullptr;
}

std::vector<Hit> IndexedSearch(const CollectionEngine& engine, const text::FtsIndex& index,
                               const Query& q, const CompiledFilter& filter, uint64_t topk) {
  const text::FtsTerms terms = text::IndexedTerms(index.tokenizer(), q.fts->query_string,
                                                  q.fts->match_string, AndOperator(q));
  const NameMap<json::Value>* eq = EqualityMap(q);
  text::FtsIndex::Accept accept;
  // The callback is set only when some filter exists, and stays empty otherwise. It captures
  // locals by reference, so it must not outlive this call.
  if (eq != nullptr || !filter.is_none()) {
    accept = [&](text::DocRef d) { return MatchesFilter(FilterTarget(engine, d), eq, filter); };
  }
  const std::vector<text::FtsIndex::Hit> found =
      index.Search(terms.terms, terms.all_terms, topk, accept,
                   [&engine](text::DocRef d) -> std::string_view { return engine.id(d); });
  std::vector<Hit> hits;
  hits.reserve(found.size());
  for (const auto& h : found) hits.push_back(Hit{h.score, h.doc});
  return hits;
}

// Fields without an index: the term-match score of the documents the plan
// covers, in storage order.
std::vector<Hit> ScanSearch(const CollectionEngine& engine, const Query& q,
                            const CompiledFilter& filter, const SearchPlan& plan, uint64_t topk) {
  const NameMap<json::Value>* eq = EqualityMap(q);
  const bool and_operator = AndOperator(q);
  const uint64_t n = engine.count();
  // The plan's window [prefetch, prefetch + candidates) is clipped to the count, and n - begin
  // cannot underflow because begin ≤ n. With n 100, prefetch 90 and candidates 50, positions
  // 90..99 are scanned; with prefetch 120 the window is empty.
  const uint64_t begin = std::min<uint64_t>(plan.prefetch, n);
  const uint64_t end = begin + std::min(plan.candidates, n - begin);
  std::vector<Hit> hits;
  for (uint64_t pos = begin; pos < end; ++pos) {
    const Slot s = engine.slot_at(pos);
    if (!MatchesFilter(FilterTarget(engine, s), eq, filter)) continue;
    const json::Value* v = engine.fields(s).Find(q.field_name);
    // A missing or non-string field value is skipped, and so is a document that scores 0.
    if (v == nullptr || !v->is_string()) continue;
    const double score = text::TextMatchScore(v->as_string(), q.fts->query_string,
                                              q.fts->match_string, and_operator);
    if (score > 0.0) hits.push_back(Hit{score, s});
  }
  // The stable sort keeps storage order among equal scores, and truncation to topk happens only
  // after the full sort.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return ScoreBefore(a.score, b.score); });
  if (hits.size() > topk) hits.resize(static_cast<size_t>(topk));
  return hits;
}

}  // namespace

std::vector<Hit> FullTextSearch(const CollectionEngine& engine, const Query& q,
                                const CompiledFilter& filter, const SearchPlan& plan,
                                uint64_t topk) {
  // When the column has a full-text index it is always used, and the plan's window is ignored.
  if (const text::FtsIndex* index = engine.field_indexes().fts(q.field_name)) {
    return IndexedSearch(engine, *index, q, filter, topk);
  }
  return ScanSearch(engine, q, filter, plan, topk);
}

// Gives nullopt when there is no equality map or when any field in it lacks an inverted index.
// Gives an empty set when some value matches no document; otherwise gives the slots every pair
// holds.
std::optional<vec::AllowedSlots> AllowedByIndexes(const CollectionEngine& engine, const Query& q) {
  const NameMap<json::Value>* eq = EqualityMap(q);
  if (eq == nullptr) return std::nullopt;
  // A value's keys: its own, and for a floating-point zero the other sign's
  // too, since the index keys values by their text ("0.0", "-0.0") while
  // the equality test compares numbers.
  struct Pair {
    const text::InvertedIndex* index;
    uint32_t keys[2];
    size_t size() const {
      size_t n = 0;
      for (uint32_t k : keys) n += k == text::InvertedIndex::kNoKey ? 0 : index->docs(k).size();
      return n;
    }
    bool Holds(Slot s) const {
      for (uint32_t k : keys) {
        if (k != text::InvertedIndex::kNoKey && index->Holds(s, k)) return true;
      }
      return false;
    }
  };
  std::vector<Pair> pairs;
  for (const auto& [field, value] : *eq) {
    const text::InvertedIndex* index = engine.field_indexes().inverted(field);
    if (index == nullptr) return std::nullopt;
    // Find can return kNoKey for a value the index has never seen, and size() counts such a key as
    // zero documents.
    Pair p{index, {index->Find(value), text::InvertedIndex::kNoKey}};
    // A filter value of 0.0 also looks up -0.0, and -0.0 also looks up 0.0.
    if (value.type() == json::Value::Type::kDouble && value.as_double() == 0.0) {
      p.keys[1] = index->Find(json::Value(-value.as_double()));
    }
    pairs.push_back(p);
  }
  for (const Pair& p : pairs) {
    // One empty pair makes the intersection empty, so the function returns at once without
    // scanning any list.
    if (p.size() == 0) return vec::AllowedSlots();
  }
  // The shortest, kept where every other pair holds too.
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.size() < b.size(); });
  // One pair with one key needs no intersection, so its document list is returned as it stands.
  if (pairs.size() == 1 && pairs[0].keys[1] == text::InvertedIndex::kNoKey) {
    return vec::AllowedSlots::Of(pairs[0].index->docs(pairs[0].keys[0]));
  }
  std::vector<Slot> kept;
  // Candidates come from the shortest pair. The kept slots follow its first key's list and then
  // its second's, without being merged into one sorted order.
  for (uint32_t k : pairs[0].keys) {
    if (k == text::InvertedIndex::kNoKey) continue;
    for (Slot s : pairs[0].index->docs(k)) {
      bool all = true;
      // Each candidate is checked against every other pair, so the cost is about the shortest
      // list's length times the number of pairs.
      for (size_t i = 1; i < pairs.size() && all; ++i) all = pairs[i].Holds(s);
      if (all) kept.push_back(s);
    }
  }
  return vec::AllowedSlots::Of(kept);
}

}  // namespace tarn::query::internal
