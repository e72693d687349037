#include "core/diskann/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/base/numeric.h"
#include "core/simd/kernels.h"

namespace tarn::diskann {
namespace {

// Records are scored in place, as the file stores them.
static_assert(std::endian::native == std::endian::little);

struct Candidate {
  float dist;
  uint32_t node;
};

// One thread's search state, reused from query to query.
class Scratch {
 public:
  // Starts a visited set over n nodes: a new epoch, so nothing is marked.
  void StartVisit(uint32_t n) {
    if (visited_.size() < n) visited_.resize(n, 0);
    if (++epoch_ == 0) {  // wrapped: old stamps could collide
      std::fill(visited_.begin(), visited_.end(), 0);
      epoch_ = 1;
    }
  }
  // Marks node i, returning whether it was unmarked.
  bool Visit(uint32_t i) {
    if (visited_[i] == epoch_) return false;
    visited_[i] = epoch_;
    return true;
  }

  DistanceTable table;
  std::vector<Candidate> list;     // ascending distance
  std::vector<Candidate> results;  // at most kc, unordered
  std::vector<uint32_t> batch;
  std::vector<uint32_t> fresh;
  std::vector<float> record;  // the record being expanded (Z / 4 floats)

 private:
  std::vector<uint16_t> visited_;
  uint16_t epoch_ = 0;
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

bool Before(const Candidate& a, const Candidate& b) { return DistanceBefore(a.dist, b.dist); }

// The candidate list of at most `capacity` pairs, with the cursor at the
// first pair not yet expanded.
class CandidateList {
 public:
  CandidateList(std::vector<Candidate>* list, uint64_t capacity) : list_(*list), cap_(capacity) {
    list_.clear();
  }

  // After every pair not farther than c; when full, only a strictly
  // nearer pair enters and the last leaves.
  void Insert(Candidate c) {
    if (list_.size() >= cap_) {
      if (!Before(c, list_.back())) return;
      list_.pop_back();
    }
    auto at = std::upper_bound(list_.begin(), list_.end(), c, Before);
    const size_t pos = static_cast<size_t>(at - list_.begin());
    list_.insert(at, c);
    if (pos < cursor_) cursor_ = pos;
  }

  // Moves the next up to w unexpanded nodes into *out.
  bool Take(uint32_t w, std::vector<uint32_t>* out) {
    out->clear();
    const size_t end = std::min<size_t>(list_.size(), cursor_ + uint64_t(w));
    for (; cursor_ < end; ++cursor_) out->push_back(list_[cursor_].node);
    return !out->empty();
  }

 private:
  std::vector<Candidate>& list_;
  uint64_t cap_;
  size_t cursor_ = 0;
};

// The kc nearest seen so far: appended until full, then a nearer one
// overwrites the first entry holding the largest distance.
class Results {
 public:
  Results(std::vector<Candidate>* r, uint32_t kc) : r_(*r), kc_(kc) { r_.clear(); }

  void Offer(Candidate c) {
    if (r_.size() < kc_) {
      r_.push_back(c);
      if (r_.size() == 1 || Before(r_[worst_], c)) worst_ = r_.size() - 1;
      return;
    }
    if (!Before(c, r_[worst_])) return;
    r_[worst_] = c;
    worst_ = 0;
    for (size_t k = 1; k < r_.size(); ++k) {
      if (Before(r_[worst_], r_[k])) worst_ = k;
    }
  }

 private:
  std::vector<Candidate>& r_;
  uint32_t kc_;
  size_t worst_ = 0;
};

// Marks the unvisited neighbours listed in a record and lists them in
// *fresh; indices past the file's nodes are never followed.
void VisitNeighbors(const Reader& r, const uint8_t* rec, Scratch& s, uint64_t* visited) {
  const uint8_t* list = rec + uint64_t(r.dim()) * 4;
  uint32_t count;
  std::memcpy(&count, list, 4);
  count = std::min(count, r.header().max_degree);
  const uint32_t n = r.size();
  s.fresh.clear();
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t nb;
    std::memcpy(&nb, list + 4 + 4 * uint64_t(k), 4);
    if (nb >= n || !s.Visit(nb)) continue;
    ++*visited;
    s.fresh.push_back(nb);
    __builtin_prefetch(r.codes(nb).data());
  }
}

}  // namespace

float FullDistance(std::span<const float> query, std::span<const float> v, uint32_t dim,
                   uint32_t metric) {
  const size_t lq = std::min<size_t>(query.size(), dim), lv = std::min<size_t>(v.size(), dim);
  const size_t common = std::min(lq, lv);
  if (metric == 2 || metric == 3) return -simd::DotF32(query.data(), v.data(), common);
  float d = simd::SquaredL2F32(query.data(), v.data(), common);
  // Components one side lacks count as 0 there.
  if (lv > common) d += simd::DotF32(v.data() + common, v.data() + common, lv - common);
  if (lq > common) d += simd::DotF32(query.data() + common, query.data() + common, lq - common);
  return d;
}

SearchResult Search(const Reader& r, std::span<const float> query, uint32_t kc, uint32_t lq,
                    uint32_t w) {
  SearchResult out;
  const uint32_t n = r.size(), entry = r.entry_point();
  if (kc == 0 || n == 0 || entry >= n) return out;
  std::span<const uint8_t> entry_codes = r.codes(entry);
  if (entry_codes.empty()) return out;
  w = std::max<uint32_t>(w, 1);
  Scratch& s = ThreadScratch();
  BuildTable(r.pq(), query, r.metric(), &s.table);
  s.StartVisit(n);
  CandidateList list(&s.list, std::max(lq, kc));
  Results results(&s.results, kc);
  s.Visit(entry);
  out.visited = 1;
  list.Insert({PqDistance(s.table, entry_codes), entry});
  s.record.resize(r.record_bytes() / 4);
  const std::span<const float> vec(s.record.data(), r.dim());
  const auto* rec = reinterpret_cast<const uint8_t*>(s.record.data());
  while (list.Take(w, &s.batch)) {
    // The first record is read at once; the others can load meanwhile.
    for (size_t k = 1; k < s.batch.size(); ++k) r.Prefetch(s.batch[k]);
    for (uint32_t node : s.batch) {
      r.ReadRecord(node, reinterpret_cast<uint8_t*>(s.record.data()));
      results.Offer({FullDistance(query, vec, r.dim(), r.metric()), node});
      VisitNeighbors(r, rec, s, &out.visited);
      for (uint32_t nb : s.fresh) list.Insert({PqDistance(s.table, r.codes(nb)), nb});
    }
  }
  std::stable_sort(s.results.begin(), s.results.end(), Before);
  const bool inner = r.metric() == 2 || r.metric() == 3;
  out.hits.reserve(s.results.size());
  for (const Candidate& c : s.results) {
    out.hits.push_back({c.node, inner ? c.dist : std::sqrt(std::max(c.dist, 0.0f))});
  }
  return out;
}

}  // namespace tarn::diskann
