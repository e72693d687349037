// The HNSW build over flat per-layer arrays, entry selection and the graph
// search. The build's semantics are those of the plain formulation (maps of
// lists, a hash set, a stable sort of everything found); the flat layout,
// the score cache, the four-at-once kernels, select's screening and the
// partial sorts below give bit-identical lists.

// Scores must round exactly as SimilarityScore and GraphDistance do.
#pragma GCC optimize("fp-contract=off")

#include "core/index/hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/numeric.h"
#include "core/index/farthest_points.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarn::vec {

namespace {

constexpr float kDuplicateDistance = 1e-4f;

// A score as an integer with the same order, NaN below every number and
// both zeros equal, so ranking compares plain integers.
inline uint32_t OrderedBits(float f) {
  if (f != f) return 0;
  if (f == 0.0f) f = 0.0f;
  uint32_t b = std::bit_cast<uint32_t>(f);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Found nodes rank by (score, discovery order): the greater key is the
// higher score, then the earlier discovery.
inline uint64_t FoundKey(float score, uint32_t order) {
  return (uint64_t{OrderedBits(score)} << 32) | (0xFFFFFFFFu - order);
}
inline uint32_t FoundOrder(uint64_t key) { return 0xFFFFFFFFu - static_cast<uint32_t>(key); }

// Pruning ranks by (distance, list position) ascending, NaN distances last.
inline uint64_t PruneKey(float distance, uint32_t pos) {
  uint32_t bits = distance != distance ? 0xFFFFFFFFu : OrderedBits(distance);
  return (uint64_t{bits} << 32) | pos;
}

class Builder {
 public:
  Builder(std::span<const FloatSpan> nodes, uint32_t m, uint32_t metric);
  HnswBuild Run(std::span<const FloatSpan> nodes);

 private:
  struct ListRef {
    uint32_t* count = nullptr;  // null: the node has no list in the layer
    uint32_t* links = nullptr;
  };

  // With one length for all (the usual case) a node's place is computed,
  // sparing a dependent load from voff_.
  const float* Vec(uint32_t i) const {
    return data_.data() + (uniform_ ? size_t{i} * dim_ : voff_[i]);
  }
  size_t Len(uint32_t i) const { return uniform_ ? dim_ : voff_[i + 1] - voff_[i]; }
  void Prefetch(uint32_t i) const {
    const char* p = reinterpret_cast<const char*>(Vec(i));
    size_t bytes = std::min<size_t>(Len(i) * sizeof(float), 1024);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  }

  float Score(uint32_t x);
  float ComputeScore(uint32_t x) const;
  float FinishScore(uint32_t x, float raw) const;
  void ScoreAll(std::span<const uint32_t> xs);
  void ScoreGroup(const uint32_t* group, size_t count, size_t n);
  float PruneDistance(uint32_t x);
  bool Duplicate(uint32_t a, uint32_t b) const;
  bool DuplicateOfSelected(uint32_t c, std::span<const uint32_t> selected) const;
  bool AllDistinct(std::span<const uint32_t> cands);

  ListRef List(uint32_t node, uint32_t layer);
  void EnsureUpper(uint32_t node, uint32_t levels);

  void Insert(uint32_t p);
  uint32_t Descend(uint32_t g, uint32_t layer);
  void SearchLayer(uint32_t g, uint32_t layer);
  void Select(std::span<const uint32_t> cands, uint64_t limit, std::vector<uint32_t>* out);
  void BackLink(uint32_t e, uint32_t layer, uint64_t mmax);
  void Prune(uint32_t e, uint32_t layer, uint64_t mmax);

  uint32_t n_;
  uint32_t metric_;
  bool needs_norms_;
  uint64_t efc_;         // search breadth
  uint64_t pop_budget_;  // 4 * efc
  uint64_t mmax0_;       // 2m
  uint64_t mmax_up_;     // m

  // Node vectors, contiguous: node i is data_[voff_[i] .. voff_[i + 1]).
  std::vector<float> data_;
  std::vector<uint64_t> voff_;
  bool uniform_ = false;
  size_t dim_ = 0;
  std::vector<float> norm_;  // dot of each vector with itself, for cosine forms
  std::vector<float> root_;  // its square root

  std::vector<uint32_t> level_;
  uint32_t top_ = 0;

  // Layer 0: fixed-stride lists of capacity min(2m + 1, n) plus counts.
  size_t stride0_;
  std::vector<uint32_t> links0_;
  std::vector<uint32_t> count0_;
  // Upper layers, only for nodes that have lists there: node i owns
  // upper_levels_[i] consecutive blocks from upper_base_[i], one per layer
  // 1, 2, ..., each a count followed by min(m + 1, n) slots. A block with
  // count 0 behaves as no list at all.
  size_t stride_up_;
  std::vector<uint32_t> upper_;
  std::vector<uint64_t> upper_base_;
  std::vector<uint32_t> upper_levels_;

  uint32_t entry_ = 0;  // global entry node
  uint32_t cur_ = 0;    // the node being inserted

  // What the inner loops read per node, in one cache line: the score
  // against cur_ (valid while stamp == cur_ + 1) and the two leading
  // components, NaN where the vector is shorter (a NaN term never settles
  // a pair), for select's screening.
  struct alignas(16) Hot {
    uint32_t stamp;
    float score;
    float head[2];
  };
  std::vector<Hot> hot_;
  // Visited set of one layer search.
  std::vector<uint32_t> visit_stamp_;
  uint32_t visit_epoch_ = 0;

  // Scratch reused across inserts.
  std::vector<uint32_t> batch_;
  std::vector<uint32_t> found_;   // nodes in discovery order
  std::vector<uint64_t> ranked_;  // their FoundKeys
  std::vector<uint64_t> heap_;
  std::vector<uint32_t> w_;    // result of the last layer search
  std::vector<uint32_t> sel_;  // the inserted node's new list
  std::vector<uint32_t> tmp_;
  std::vector<uint32_t> sel2_;
  std::vector<uint64_t> dist_;
  // Select: the heads of the selected so far, side by side for a scan, and
  // the candidates ordered by first component for AllDistinct.
  std::vector<float> sel_head_;
  struct Headed {
    float head0, head1;
    uint32_t node;
  };
  std::vector<Headed> by_head_;
};

Builder::Builder(std::span<const FloatSpan> nodes, uint32_t m, uint32_t metric)
    : n_(static_cast<uint32_t>(nodes.size())), metric_(metric) {
  needs_norms_ = metric_ != kL2 && metric_ != kMipsL2;
  efc_ = std::max<uint64_t>(m, 16);
  pop_budget_ = SaturatingMul(4, efc_);
  mmax0_ = SaturatingMul(2, m);
  mmax_up_ = m;
  // A list never holds a node twice, so no list outgrows the node count.
  stride0_ = static_cast<size_t>(std::min<uint64_t>(mmax0_ + 1, n_));
  stride_up_ = 1 + static_cast<size_t>(std::min<uint64_t>(mmax_up_ + 1, n_));

  size_t total = 0;
  for (FloatSpan v : nodes) total += v.size();
  data_.reserve(total);
  voff_.reserve(size_t{n_} + 1);
  voff_.push_back(0);
  for (FloatSpan v : nodes) {
    data_.insert(data_.end(), v.begin(), v.end());
    voff_.push_back(data_.size());
  }
  dim_ = nodes.empty() ? 0 : nodes[0].size();
  uniform_ = std::all_of(nodes.begin(), nodes.end(), [&](FloatSpan v) { return v.size() == dim_; });
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  hot_.assign(n_, Hot{0, 0.0f, {kNaN, kNaN}});
  for (uint32_t i = 0; i < n_; ++i) {
    std::copy_n(Vec(i), std::min<size_t>(Len(i), 2), hot_[i].head);
  }
  if (needs_norms_) {
    norm_.resize(n_);
    root_.resize(n_);
    for (uint32_t i = 0; i < n_; ++i) {
      norm_[i] = DotF32(Vec(i), Vec(i), Len(i));
      root_[i] = std::sqrt(norm_[i]);
    }
  }

  level_.resize(n_);
  uint64_t upper_slots = 0;
  for (uint32_t i = 0; i < n_; ++i) {
    level_[i] = HnswLevel(i, m);
    top_ = std::max(top_, level_[i]);
    upper_slots += uint64_t{level_[i]} * stride_up_;
  }
  links0_.resize(size_t{n_} * stride0_);
  count0_.assign(n_, 0);
  upper_.reserve(upper_slots);
  upper_base_.assign(n_, 0);
  upper_levels_.assign(n_, 0);
  visit_stamp_.assign(n_, 0);
}

float Builder::ComputeScore(uint32_t x) const {
  const float* a = Vec(cur_);
  const float* b = Vec(x);
  size_t n = std::min(Len(cur_), Len(x));
  return FinishScore(x, metric_ == kL2 ? SquaredL2F32(a, b, n) : DotF32(a, b, n));
}

// The score from the kernel's value: the squared distance under L2, the dot
// product otherwise.
float Builder::FinishScore(uint32_t x, float raw) const {
  switch (metric_) {
    case kL2:
      return -raw;
    case kCosine:
      if (norm_[cur_] == 0.0f || norm_[x] == 0.0f) return 0.0f;
      return raw / (root_[cur_] * root_[x]);
    default:
      return raw;
  }
}

// Caches the scores of all of `xs`, four at a time where lengths agree; a
// short group is padded with repeats, as the four lanes cost about what one
// does.
void Builder::ScoreAll(std::span<const uint32_t> xs) {
  const uint32_t stamp = cur_ + 1;
  uint32_t group[4];
  size_t count = 0, n = 0;
  for (uint32_t x : xs) {
    if (hot_[x].stamp == stamp) continue;
    size_t nx = std::min(Len(cur_), Len(x));
    if (count > 0 && nx != n) {
      ScoreGroup(group, count, n);
      count = 0;
    }
    n = nx;
    group[count++] = x;
    // Marked now so a repeat within xs is not grouped twice.
    hot_[x].stamp = stamp;
    if (count == 4) {
      ScoreGroup(group, count, n);
      count = 0;
    }
  }
  if (count > 0) ScoreGroup(group, count, n);
}

void Builder::ScoreGroup(const uint32_t* group, size_t count, size_t n) {
  const float* rows[4];
  for (size_t k = 0; k < count; ++k) rows[k] = Vec(group[k]);
  float raw[4];
  if (metric_ == kL2) {
    SquaredL2F32Gather(Vec(cur_), rows, n, count, raw);
  } else {
    DotF32Gather(Vec(cur_), rows, n, count, raw);
  }
  for (size_t k = 0; k < count; ++k) hot_[group[k]].score = FinishScore(group[k], raw[k]);
}

float Builder::Score(uint32_t x) {
  Hot& h = hot_[x];
  if (h.stamp == cur_ + 1) return h.score;
  h.score = ComputeScore(x);
  h.stamp = cur_ + 1;
  return h.score;
}

// Every kernel here is symmetric bit for bit, so the graph distance from
// cur_ to x follows from the cached score except under MIPSL2, whose score
// and distance use different kernels.
float Builder::PruneDistance(uint32_t x) {
  switch (metric_) {
    case kL2:
      return -Score(x);
    case kCosine:
      return 1.0f - Score(x);
    case kMipsL2:
      return SquaredL2F32(Vec(cur_), Vec(x), std::min(Len(cur_), Len(x)));
    default: {
      float d = Score(x);
      if (norm_[cur_] == 0.0f || norm_[x] == 0.0f) return 1.0f;
      return 1.0f - d / (root_[cur_] * root_[x]);
    }
  }
}

// Each lane and partial sum of the squared-L2 kernel is a rounded sum of
// non-negative terms, so the kernel's result is at least any single rounded
// term (or NaN): one term at or above the threshold proves "not a
// duplicate" without the kernel.
inline bool TermSettles(float a, float b) {
  float d = a - b;
  return d * d >= kDuplicateDistance;
}

bool Builder::Duplicate(uint32_t a, uint32_t b) const {
  const float* x = Vec(a);
  const float* y = Vec(b);
  size_t n = std::min(Len(a), Len(b));
  size_t head = std::min<size_t>(n, 8);
  for (size_t j = 0; j < head; ++j) {
    if (TermSettles(x[j], y[j])) return false;
  }
  return SquaredL2F32(x, y, n) < kDuplicateDistance;
}

Builder::ListRef Builder::List(uint32_t node, uint32_t layer) {
  if (layer == 0) {
    return {&count0_[node], links0_.data() + size_t{node} * stride0_};
  }
  if (upper_levels_[node] < layer) return {};
  uint32_t* block = upper_.data() + upper_base_[node] + size_t{layer - 1} * stride_up_;
  return {block, block + 1};
}

void Builder::EnsureUpper(uint32_t node, uint32_t levels) {
  uint32_t have = upper_levels_[node];
  if (have >= levels) return;
  // Only the global entry ever grows past its own level, once per new
  // entry, so moving its blocks to the end costs little.
  size_t base = upper_.size();
  upper_.resize(base + size_t{levels} * stride_up_, 0);
  std::copy_n(upper_.begin() + upper_base_[node], size_t{have} * stride_up_, upper_.begin() + base);
  upper_base_[node] = base;
  upper_levels_[node] = levels;
}

uint32_t Builder::Descend(uint32_t g, uint32_t layer) {
  ListRef first = List(g, layer);
  if (first.count == nullptr || *first.count == 0) return g;
  float gs = Score(g);
  for (;;) {
    ListRef l = List(g, layer);
    if (l.count == nullptr || *l.count == 0) return g;
    ScoreAll({l.links, *l.count});
    uint32_t best = l.links[0];
    float bs = Score(best);
    for (uint32_t j = 1; j < *l.count; ++j) {
      float s = Score(l.links[j]);
      if (ScoreBefore(s, bs)) {
        bs = s;
        best = l.links[j];
      }
    }
    if (!ScoreBefore(bs, gs)) return g;
    g = best;
    gs = bs;
  }
}

// Best-first search with a pop budget and no early stop; w_ receives the
// first efc of everything found, by score, ties in discovery order.
void Builder::SearchLayer(uint32_t g, uint32_t layer) {
  if (++visit_epoch_ == 0) {
    std::fill(visit_stamp_.begin(), visit_stamp_.end(), 0);
    visit_epoch_ = 1;
  }
  found_.clear();
  ranked_.clear();
  heap_.clear();
  visit_stamp_[g] = visit_epoch_;
  found_.push_back(g);
  ranked_.push_back(FoundKey(Score(g), 0));
  heap_.push_back(ranked_.back());

  uint64_t pops = 0;
  while (!heap_.empty() && pops < pop_budget_) {
    std::pop_heap(heap_.begin(), heap_.end());
    uint32_t node = found_[FoundOrder(heap_.back())];
    heap_.pop_back();
    ++pops;
    ListRef l = List(node, layer);
    if (l.count == nullptr) continue;
    // Gather the new neighbours first so their vectors load while the
    // earlier ones are scored.
    batch_.clear();
    for (uint32_t j = 0; j < *l.count; ++j) {
      uint32_t x = l.links[j];
      if (visit_stamp_[x] == visit_epoch_) continue;
      visit_stamp_[x] = visit_epoch_;
      Prefetch(x);
      batch_.push_back(x);
    }
    ScoreAll(batch_);
    for (uint32_t x : batch_) {
      uint64_t key = FoundKey(Score(x), static_cast<uint32_t>(found_.size()));
      found_.push_back(x);
      ranked_.push_back(key);
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end());
    }
    if (!heap_.empty()) {
      ListRef next = List(found_[FoundOrder(heap_.front())], layer);
      if (next.count != nullptr) __builtin_prefetch(next.links);
    }
  }

  // FoundKey is a total order, so a partial sort keeps the same first efc
  // as a stable sort of the whole list by score.
  size_t keep = static_cast<size_t>(std::min<uint64_t>(efc_, ranked_.size()));
  std::partial_sort(ranked_.begin(), ranked_.begin() + keep, ranked_.end(),
                    std::greater<uint64_t>());
  w_.clear();
  for (size_t i = 0; i < keep; ++i) w_.push_back(found_[FoundOrder(ranked_[i])]);
}

// Against the selected so far, whose two leading components sit side by
// side in sel_head_, a candidate needs the full test only where neither
// leading term settles the pair (the term of a missing component is NaN
// and settles nothing).
bool Builder::DuplicateOfSelected(uint32_t c, std::span<const uint32_t> selected) const {
  const float c0 = hot_[c].head[0], c1 = hot_[c].head[1];
  const size_t count = selected.size();
  size_t k = 0;
#if defined(__SSE2__)
  // Eight pairs per step, one bit per term (an ordered compare is false for
  // NaN); a pair stays open when both of its bits are clear.
  const __m128 cv = _mm_setr_ps(c0, c1, c0, c1);
  const __m128 limit = _mm_set1_ps(kDuplicateDistance);
  for (; k + 8 <= count; k += 8) {
    unsigned settled = 0;
    for (size_t q = 0; q < 4; ++q) {
      __m128 d = _mm_sub_ps(cv, _mm_loadu_ps(&sel_head_[2 * k + 4 * q]));
      settled |= unsigned(_mm_movemask_ps(_mm_cmpge_ps(_mm_mul_ps(d, d), limit))) << (4 * q);
    }
    unsigned open = ~(settled | (settled >> 1)) & 0x5555u;
    for (; open != 0; open &= open - 1) {
      if (Duplicate(c, selected[k + std::countr_zero(open) / 2])) return true;
    }
  }
#endif
  for (; k < count; ++k) {
    if (!TermSettles(c0, sel_head_[2 * k]) && !TermSettles(c1, sel_head_[2 * k + 1]) &&
        Duplicate(c, selected[k])) {
      return true;
    }
  }
  return false;
}

// Whether no two of `cands` are duplicates. Ordered by first component,
// the pairs that one term does not settle lie within runs of neighbours
// whose adjacent terms do not settle (a pair spanning a settled adjacent
// pair differs at least as much), so only pairs inside runs, usually short,
// are tested further.
bool Builder::AllDistinct(std::span<const uint32_t> cands) {
  by_head_.clear();
  for (uint32_t c : cands) {
    if (std::isnan(hot_[c].head[0])) return false;
    by_head_.push_back({hot_[c].head[0], hot_[c].head[1], c});
  }
  std::sort(by_head_.begin(), by_head_.end(),
            [](const Headed& a, const Headed& b) { return a.head0 < b.head0; });
  size_t run = 0;
  for (size_t i = 1; i <= by_head_.size(); ++i) {
    if (i < by_head_.size() && !TermSettles(by_head_[i - 1].head0, by_head_[i].head0)) continue;
    for (size_t a = run; a < i; ++a) {
      for (size_t b = a + 1; b < i; ++b) {
        if (!TermSettles(by_head_[a].head1, by_head_[b].head1) &&
            Duplicate(by_head_[a].node, by_head_[b].node)) {
          return false;
        }
      }
    }
    run = i;
  }
  return true;
}

void Builder::Select(std::span<const uint32_t> cands, uint64_t limit, std::vector<uint32_t>* out) {
  out->clear();
  if (cands.size() <= limit) {
    out->assign(cands.begin(), cands.end());
    return;
  }
  // Without duplicates among the first `limit`, select keeps exactly them.
  std::span<const uint32_t> leading = cands.first(static_cast<size_t>(limit));
  if (AllDistinct(leading)) {
    out->assign(leading.begin(), leading.end());
    return;
  }
  sel_head_.clear();
  size_t examine = static_cast<size_t>(std::min<uint64_t>(SaturatingMul(4, limit), cands.size()));
  for (size_t i = 0; i < examine; ++i) {
    uint32_t c = cands[i];
    if (DuplicateOfSelected(c, *out)) continue;
    out->push_back(c);
    if (out->size() == limit) return;
    sel_head_.push_back(hot_[c].head[0]);
    sel_head_.push_back(hot_[c].head[1]);
  }
}

void Builder::BackLink(uint32_t e, uint32_t layer, uint64_t mmax) {
  if (layer > 0) EnsureUpper(e, layer);
  ListRef l = List(e, layer);
  for (uint32_t j = 0; j < *l.count; ++j) {
    if (l.links[j] == cur_) return;
  }
  l.links[(*l.count)++] = cur_;
  if (*l.count > mmax) Prune(e, layer, mmax);
}

// Orders e's list by distance to the inserted node (not to e) and keeps
// what select keeps of it.
void Builder::Prune(uint32_t e, uint32_t layer, uint64_t mmax) {
  ListRef l = List(e, layer);
  uint32_t count = *l.count;
  if (metric_ != kMipsL2) ScoreAll({l.links, count});
  dist_.clear();
  for (uint32_t j = 0; j < count; ++j) dist_.push_back(PruneKey(PruneDistance(l.links[j]), j));
  std::sort(dist_.begin(), dist_.end());
  tmp_.clear();
  for (uint64_t d : dist_) tmp_.push_back(l.links[static_cast<uint32_t>(d)]);
  Select(tmp_, mmax, &sel2_);
  std::copy(sel2_.begin(), sel2_.end(), l.links);
  *l.count = static_cast<uint32_t>(sel2_.size());
}

void Builder::Insert(uint32_t p) {
  cur_ = p;
  uint32_t level = level_[p];
  EnsureUpper(p, level);
  uint32_t g = entry_;
  for (uint32_t l = top_; l > level; --l) g = Descend(g, l);
  for (uint32_t l = level + 1; l-- > 0;) {
    SearchLayer(g, l);
    uint64_t mmax = l == 0 ? mmax0_ : mmax_up_;
    Select(w_, mmax, &sel_);
    ListRef own = List(p, l);
    std::copy(sel_.begin(), sel_.end(), own.links);
    *own.count = static_cast<uint32_t>(sel_.size());
    for (uint32_t e : sel_) BackLink(e, l, mmax);
    g = w_.front();
  }
  if (level > level_[entry_]) entry_ = p;
}

HnswBuild Builder::Run(std::span<const FloatSpan> nodes) {
  for (uint32_t p = 0; p < n_; ++p) Insert(p);
  HnswBuild out;
  out.offsets.reserve(size_t{n_} + 1);
  out.offsets.push_back(0);
  uint64_t edges = 0;
  for (uint32_t i = 0; i < n_; ++i) out.offsets.push_back(edges += count0_[i]);
  out.neighbors.reserve(edges);
  for (uint32_t i = 0; i < n_; ++i) {
    const uint32_t* l = links0_.data() + size_t{i} * stride0_;
    out.neighbors.insert(out.neighbors.end(), l, l + count0_[i]);
  }
  // Layer storage is no longer needed; release it before entry selection.
  std::vector<uint32_t>().swap(links0_);
  std::vector<uint32_t>().swap(upper_);
  out.entries = SelectEntries(nodes);
  return out;
}

}  // namespace

uint32_t HnswLevel(uint64_t node_index, uint32_t m) {
  double mult = 1.0 / std::max(std::log(static_cast<double>(m)), 1e-10);
  uint64_t z = (node_index + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  z ^= z << 13;
  z ^= z >> 7;
  z ^= z << 17;
  double u = static_cast<double>(z >> 11) * 0x1p-53;
  double level = std::floor(-std::log(std::max(u, 1e-10)) * mult);
  if (!(level > 0.0)) return 0;
  if (level >= kMaxHnswLevel) return kMaxHnswLevel;
  return static_cast<uint32_t>(level);
}

Result<HnswBuild> BuildHnsw(std::span<const FloatSpan> nodes, uint32_t m, uint32_t metric) {
  if (m == 0) return Status::InvalidArgument("hnsw m must be > 0");
  if (nodes.empty()) {
    HnswBuild empty;
    empty.offsets.push_back(0);
    return empty;
  }
  Builder b(nodes, m, metric);
  return b.Run(nodes);
}

namespace {

// The member of `c` with the least sum of squared distances to all members.
// That sum is n * |x - mean|^2 plus a constant, so it is found in linear
// time; the terms are formed in doubles around the mean to avoid
// cancellation. The earliest wins ties.
size_t Medoid(std::span<const FloatSpan> nodes, std::span<const uint32_t> c, size_t dim) {
  const double n = static_cast<double>(c.size());
  std::vector<double> mean(dim, 0.0);
  for (uint32_t i : c) {
    for (size_t d = 0; d < dim; ++d) mean[d] += nodes[i][d];
  }
  for (double& v : mean) v /= n;
  std::vector<double> residual(dim, 0.0);  // sum of (x - mean): zero but for rounding
  for (uint32_t i : c) {
    for (size_t d = 0; d < dim; ++d) residual[d] += nodes[i][d] - mean[d];
  }
  size_t medoid = 0;
  double best = 0.0;
  for (size_t j = 0; j < c.size(); ++j) {
    double sq = 0.0, cross = 0.0;
    for (size_t d = 0; d < dim; ++d) {
      double y = nodes[c[j]][d] - mean[d];
      sq += y * y;
      cross += y * residual[d];
    }
    double key = sq - 2.0 * cross / n;
    if (j == 0 || key < best) {
      best = key;
      medoid = j;
    }
  }
  return medoid;
}

// Farthest-point sampling over the members of `c` from member `first` until
// `k` are chosen, four candidates per kernel call.
std::vector<uint32_t> FarthestMembers(std::span<const FloatSpan> nodes, std::span<const uint32_t> c,
                                      size_t dim, size_t first, size_t k) {
  auto distances = [&](size_t from, const uint32_t* members, size_t count, float* out) {
    const float* rows[4];
    for (size_t g = 0; g < 4; ++g) rows[g] = nodes[c[members[std::min(g, count - 1)]]].data();
    float d[4];
    SquaredL2F32x4(nodes[c[from]].data(), rows, dim, d);
    std::copy(d, d + count, out);
  };
  std::vector<uint32_t> out =
      FarthestPoints(c.size(), first, k, std::numeric_limits<float>::infinity(), distances);
  for (uint32_t& member : out) member = c[member];
  return out;
}

}  // namespace

std::vector<uint32_t> SelectEntries(std::span<const FloatSpan> nodes) {
  if (nodes.empty()) return {};
  const size_t dim = nodes[0].size();
  std::vector<uint32_t> c;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].size() == dim) c.push_back(static_cast<uint32_t>(i));
  }
  const uint64_t n = c.size();
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(8, CeilSqrt(n))));
  return FarthestMembers(nodes, c, dim, Medoid(nodes, c, dim), k);
}

// ---- Search ----------------------------------------------------------------

namespace {

uint64_t SearchBreadth(const IndexDesc& p, uint64_t k) {
  for (const IndexEntry<uint64_t>* e :
       {&p.ef, &p.ef_construction, &p.search_list_size, &p.list_size}) {
    if (e->present) return e->value.value_or(k);
  }
  return k;
}

struct Visit {
  uint32_t name;  // kNoName: the fallback entry, absent from the name table
  float score;
  Slot doc;  // first live document of the identifier
  // Its list, adj_targets[adj_begin .. adj_end), copied from its link when
  // visited, so an expansion starts with no dependent read.
  uint32_t adj_begin;
  uint32_t adj_end;
  bool allowed;
};

// Per-thread scratch: the visited set is an epoch-stamped array over the
// graph's name indices, so a query clears nothing.
struct SearchScratch {
  std::vector<uint32_t> stamp;     // == visited_mark: visited; == novec_mark: has no vector
  std::vector<uint32_t> visit_of;  // name -> index into visits, for entries only
  uint32_t epoch = 0;
  uint32_t visited_mark = 0;
  uint32_t novec_mark = 0;
  std::vector<Visit> visits;
  std::vector<uint32_t> entries;  // visit indices, repeats kept
  // Candidates to expand: (OrderedBits(score) << 32) | visit index, so heap
  // moves compare integers and look a visit up only on equal scores.
  std::vector<uint64_t> heap;
  std::vector<uint64_t> order;
  // Visits whose scores are not computed yet, with their vectors.
  std::vector<uint32_t> pending;
  std::vector<Slot> pending_slots;
  std::vector<float> pending_scores;

  void Begin(size_t names) {
    if (stamp.size() < names) {
      stamp.resize(names, 0);
      visit_of.resize(names, 0);
    }
    if (epoch > std::numeric_limits<uint32_t>::max() - 2) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 0;
    }
    epoch += 2;
    visited_mark = epoch - 1;
    novec_mark = epoch;
    visits.clear();
    entries.clear();
    heap.clear();
    pending.clear();
    pending_slots.clear();
  }
  // Marks of earlier queries are below both of this one's.
  bool Seen(uint32_t name) const { return stamp[name] >= visited_mark; }
};

class GraphSearch {
 public:
  GraphSearch(const GraphState& g, SlotScorer& scorer, const LiveDocs& live, SearchScratch& s)
      : g_(g), names_(g.names.size()), score_(scorer), live_(live), links_(*live.links), s_(s) {}

  std::optional<std::vector<std::pair<Slot, float>>> Run(uint64_t ef, uint64_t k,
                                                         bool* found_no_vector);

 private:
  std::string_view Id(uint32_t visit) const {
    uint32_t name = s_.visits[visit].name;
    return name == kNoName ? std::string_view(fallback_) : std::string_view(g_.names.name(name));
  }
  uint64_t HeapKey(uint32_t visit) const {
    return (uint64_t{OrderedBits(s_.visits[visit].score)} << 32) | visit;
  }
  // Pops first: higher score, then the greater identifier. Equal scores
  // are rare, so the branch is predictable and the usual result a flag.
  bool PopsBefore(uint64_t a, uint64_t b) const {
    if (__builtin_expect(((a ^ b) >> 32) == 0, 0)) {
      return Id(static_cast<uint32_t>(a)) > Id(static_cast<uint32_t>(b));
    }
    return a > b;
  }
  void Push(uint64_t key) {
    s_.heap.push_back(key);
    Rise(s_.heap.size() - 1, key);
  }
  void Rise(size_t i, uint64_t key);
  uint32_t Pop();
  bool ValidName(uint32_t name) const { return name < names_; }
  // Visits a name not seen yet, its score pending; false when it has no
  // vector.
  bool VisitName(uint32_t name);
  void AddVisit(uint32_t name, const GraphLink& link);
  void ScorePending();
  void AddEntry(uint32_t name);
  bool CollectEntries(bool* found_no_vector);
  void ExpandOne(uint32_t visit, uint64_t max_visit);
  void PrefetchList(uint32_t visit) const;
  void Expand(uint64_t max_exp, uint64_t max_visit);

  const GraphState& g_;
  const size_t names_;  // g_.names.size(), which a deque computes each time
  SlotScorer& score_;
  const LiveDocs& live_;
  const IndexLinks& links_;
  SearchScratch& s_;
  std::string fallback_;
};

void GraphSearch::AddVisit(uint32_t name, const GraphLink& link) {
  // Visits are scored together once the whole neighbour list is collected;
  // fetching every line of the vector now overlaps the misses.
  const VectorColumn* c = score_.column();
  if (c != nullptr && c->has_f32(link.vector)) {
    const char* p = reinterpret_cast<const char*>(c->f32(link.vector));
    const size_t bytes = std::min<size_t>(size_t{c->dim()} * sizeof(float), 2048);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  }
  s_.pending.push_back(static_cast<uint32_t>(s_.visits.size()));
  s_.pending_slots.push_back(link.vector);
  s_.visits.push_back(
      {name, 0.0f, link.doc, link.adj_begin, link.adj_end, live_.Allowed(link.doc)});
}

bool GraphSearch::VisitName(uint32_t name) {
  const GraphLink& link = links_.graph[name];
  if (link.vector == kNoSlot) {
    s_.stamp[name] = s_.novec_mark;
    return false;
  }
  s_.stamp[name] = s_.visited_mark;
  AddVisit(name, link);
  return true;
}

void GraphSearch::ScorePending() {
  s_.pending_scores.resize(s_.pending.size());
  score_.ScoreF32(s_.pending_slots, s_.pending_scores.data());
  for (size_t i = 0; i < s_.pending.size(); ++i) {
    s_.visits[s_.pending[i]].score = s_.pending_scores[i];
  }
}

void GraphSearch::AddEntry(uint32_t name) {
  if (!ValidName(name)) return;
  const uint32_t st = s_.stamp[name];
  if (st == s_.novec_mark) return;
  if (st != s_.visited_mark) {
    if (!VisitName(name)) return;
    s_.visit_of[name] = static_cast<uint32_t>(s_.visits.size() - 1);
  }
  s_.entries.push_back(s_.visit_of[name]);
}

bool GraphSearch::CollectEntries(bool* found_no_vector) {
  for (uint32_t name : g_.entry_ids) AddEntry(name);
  if (s_.entries.empty() && g_.has_entry_id) AddEntry(g_.entry_id);
  if (!s_.entries.empty()) return true;
  // Every entry is gone: start from the first document holding a vector.
  const CollectionEngine& e = live_.engine;
  Slot any = kNoSlot;
  FloatSpan unused;
  for (Slot s : e.order()) {
    if (score_.F32(s, &unused)) {
      any = s;
      break;
    }
  }
  if (any == kNoSlot) {
    *found_no_vector = true;
    return false;
  }
  const std::string_view id = e.id(any);
  uint32_t name = g_.names.Find(id);
  if (name != kNoName) {
    AddEntry(name);
    return !s_.entries.empty();
  }
  const Slot v = e.LastF32Holder(id, live_.column);
  if (v == kNoSlot) return false;
  fallback_ = id;
  // Not in the graph: nothing to expand.
  AddVisit(kNoName, GraphLink{v, e.Find(id)});
  s_.entries.push_back(0);
  return true;
}

// The candidate most likely to be expanded next is the heap's front (about
// nine times in ten); its list is asked for while this expansion's links
// and vectors load, so the next pop seldom waits for it.
void GraphSearch::PrefetchList(uint32_t visit) const {
  const uint32_t* list = g_.adj_targets.data();
  const char* p = reinterpret_cast<const char*>(list + s_.visits[visit].adj_begin);
  const char* end = reinterpret_cast<const char*>(list + s_.visits[visit].adj_end);
  for (; p < end; p += 64) __builtin_prefetch(p);
}

// Visits the unseen names of the visit's list and scores them.
void GraphSearch::ExpandOne(uint32_t visit, uint64_t max_visit) {
  const uint32_t begin = s_.visits[visit].adj_begin, end = s_.visits[visit].adj_end;
  const uint32_t* targets = g_.adj_targets.data();
  // The list's names are random reads into the visited set and the links:
  // ask for all of them before testing the first.
  for (uint32_t j = begin; j < end; ++j) {
    const uint32_t t = targets[j];
    if (ValidName(t)) {
      __builtin_prefetch(&s_.stamp[t]);
      __builtin_prefetch(&links_.graph[t]);
    }
  }
  s_.pending.clear();
  s_.pending_slots.clear();
  for (uint32_t j = begin; j < end; ++j) {
    const uint32_t t = targets[j];
    if (!ValidName(t) || s_.Seen(t)) continue;
    if (VisitName(t) && s_.visits.size() >= max_visit) break;
  }
  ScorePending();
}

// A binary max-heap by PopsBefore, whose order is total: the pops come in
// one order whatever the heap's shape. Rise moves `key` up from the hole
// at i to its place.
void GraphSearch::Rise(size_t i, uint64_t key) {
  std::vector<uint64_t>& h = s_.heap;
  for (; i > 0 && PopsBefore(key, h[(i - 1) / 2]); i = (i - 1) / 2) h[i] = h[(i - 1) / 2];
  h[i] = key;
}

// The hole left at the root goes down along the better children to a leaf,
// and the last element rises from there: fewer comparisons than sifting it
// down from the root, and the child choice is a flag, not a branch.
uint32_t GraphSearch::Pop() {
  std::vector<uint64_t>& h = s_.heap;
  const uint64_t top = h[0], last = h.back();
  h.pop_back();
  if (h.empty()) return static_cast<uint32_t>(top);
  size_t i = 0;
  for (size_t c = 1; c < h.size(); c = 2 * i + 1) {
    if (c + 1 < h.size()) c += PopsBefore(h[c + 1], h[c]);
    h[i] = h[c];
    i = c;
  }
  Rise(i, last);
  return static_cast<uint32_t>(top);
}

void GraphSearch::Expand(uint64_t max_exp, uint64_t max_visit) {
  ScorePending();
  for (uint32_t e : s_.entries) Push(HeapKey(e));
  uint64_t expanded = 0;
  while (!s_.heap.empty() && expanded < max_exp && s_.visits.size() < max_visit) {
    const uint32_t visit = Pop();
    ++expanded;
    if (s_.visits[visit].adj_begin == s_.visits[visit].adj_end) continue;
    if (!s_.heap.empty()) PrefetchList(static_cast<uint32_t>(s_.heap.front()));
    ExpandOne(visit, max_visit);
    // The heap's order is total, so pushing after the whole list is scored
    // changes nothing.
    for (uint32_t vi : s_.pending) {
      if (s_.visits[vi].allowed) Push(HeapKey(vi));
    }
  }
}

std::optional<std::vector<std::pair<Slot, float>>> GraphSearch::Run(uint64_t ef, uint64_t k,
                                                                    bool* found_no_vector) {
  if (!CollectEntries(found_no_vector)) return std::nullopt;
  const uint64_t e = s_.entries.size();
  const uint64_t breadth = std::max<uint64_t>(ef, 1);
  Expand(std::max(SaturatingMul(4, breadth), e),
         std::max(SaturatingMul(8, breadth), SaturatingMul(4, e)));

  // Best first among the allowed visits, ties in visit order (FoundKey);
  // only as many are ordered, and looked up, as the result takes, unless
  // some have no live document.
  std::vector<uint64_t>& order = s_.order;
  order.clear();
  for (uint32_t i = 0; i < s_.visits.size(); ++i) {
    if (s_.visits[i].allowed) order.push_back(FoundKey(s_.visits[i].score, i));
  }
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(k, 1), order.size()));
  std::partial_sort(order.begin(), order.begin() + want, order.end(), std::greater<uint64_t>());
  std::vector<std::pair<Slot, float>> out;
  out.reserve(want);
  for (size_t i = 0; i < order.size() && out.size() < want; ++i) {
    if (i == want) std::sort(order.begin() + i, order.end(), std::greater<uint64_t>());
    const Visit& v = s_.visits[FoundOrder(order[i])];
    if (v.doc != kNoSlot) out.emplace_back(v.doc, v.score);
  }
  return out;
}

thread_local uint64_t g_visits = 0;

}  // namespace

uint64_t GraphVisitsOnThisThread() { return g_visits; }

std::optional<std::vector<std::pair<Slot, float>>> SearchGraph(const GraphState& g,
                                                               const IndexDesc& params,
                                                               SlotScorer& scorer, uint64_t k,
                                                               const LiveDocs& live,
                                                               bool* found_no_vector) {
  if (!params.type.GraphSearch() || live.links == nullptr) return std::nullopt;
  // Names index the links, and the links' lists index g's targets: both
  // must come from the one build.
  const std::shared_ptr<const BuiltIndex>& built = live.links->state;
  if (built == nullptr || !built->graph || &*built->graph != &g) return std::nullopt;
  thread_local SearchScratch scratch;
  scratch.Begin(g.names.size());
  GraphSearch search(g, scorer, live, scratch);
  auto out = search.Run(SearchBreadth(params, k), k, found_no_vector);
  g_visits += scratch.visits.size();
  return out;
}

}  // namespace tarn::vec
