// The Vamana build. Its semantics are those of the plain formulation (a full
// candidate list per node, std::stable_sort, GraphDistance per pair); the
// row kernels, the bounded heaps and the batched prune distances below give
// the same lists bit for bit, on any number of threads.

// Distances must round exactly as GraphDistance does (metrics.cc).
#pragma GCC optimize("fp-contract=off")

#include "core/index/vamana.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/base/numeric.h"
#include "core/base/worker_pool.h"
#include "core/index/hnsw.h"

namespace tarn::vec {

namespace {

constexpr double kTaken = std::numeric_limits<double>::max();

double EffectiveAlpha(double alpha) { return alpha <= 0.0 ? 1.2 : alpha; }

// The stable order by distance as one integer: distance first (NaN after
// every number, both zeros equal, as DistanceBefore orders them), then the
// position the candidate had before sorting.
inline uint64_t RankKey(float d, uint32_t pos) {
  uint32_t bits;
  if (d != d) {
    bits = 0xFFFFFFFFu;
  } else {
    if (d == 0.0f) d = 0.0f;
    const uint32_t b = std::bit_cast<uint32_t>(d);
    bits = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
  }
  return (uint64_t{bits} << 32) | pos;
}

// Scratch of one prune; reused across the prunes of one thread.
struct PruneScratch {
  std::vector<double> occ;
  std::vector<uint32_t> later;  // pool positions still in play
  std::vector<uint32_t> ids;    // their nodes
  std::vector<float> t;         // their distances from the chosen node
  std::vector<uint32_t> sorted_result;
};

// Appends to `out`, in pool order, the members that are not p and not yet
// in it, until it holds r nodes.
void Saturate(uint32_t p, std::span<const std::pair<uint32_t, float>> pool, uint64_t r,
              PruneScratch& s, std::vector<uint32_t>* out) {
  std::vector<uint32_t>& in = s.sorted_result;
  in.assign(out->begin(), out->end());
  std::sort(in.begin(), in.end());
  for (const auto& [node, d] : pool) {
    if (out->size() >= r) return;
    if (node == p) continue;
    auto at = std::lower_bound(in.begin(), in.end(), node);
    if (at != in.end() && *at == node) continue;
    in.insert(at, node);
    out->push_back(node);
  }
}

// The robust prune; dist(a, ids, count, out) writes graph distances from a
// to ids[0 .. count) into out.
template <class Dist>
void Prune(uint32_t p, std::span<const std::pair<uint32_t, float>> c, const VamanaOptions& o,
           const Dist& dist, PruneScratch& s, std::vector<uint32_t>* out) {
  out->clear();
  if (c.empty()) return;
  const size_t pool = std::min(kVamanaPoolLimit, c.size());
  const uint64_t r = o.max_degree;
  const double alpha = EffectiveAlpha(o.alpha);
  s.occ.assign(pool, 0.0);
  for (double f = 1.0; f <= alpha + 1e-6 && out->size() < r; f *= 1.2) {
    for (size_t i = 0; i < pool && out->size() < r; ++i) {
      if (!(s.occ[i] <= f)) continue;  // a NaN factor skips too
      s.occ[i] = kTaken;
      if (c[i].first == p) continue;
      out->push_back(c[i].first);
      // Once the list is full the factors are read no more.
      if (out->size() >= r) break;
      s.later.clear();
      s.ids.clear();
      for (size_t g = i + 1; g < pool; ++g) {
        if (s.occ[g] <= alpha) {
          s.later.push_back(static_cast<uint32_t>(g));
          s.ids.push_back(c[g].first);
        }
      }
      s.t.resize(s.ids.size());
      dist(c[i].first, s.ids.data(), s.ids.size(), s.t.data());
      for (size_t k = 0; k < s.later.size(); ++k) {
        double& occ = s.occ[s.later[k]];
        const float t = s.t[k];
        if (t <= 0.0f) {
          occ = kTaken;
        } else {
          // max(occ, ratio); a NaN ratio leaves the factor as it is.
          const double ratio = static_cast<double>(c[s.later[k]].second) / static_cast<double>(t);
          if (ratio > occ) occ = ratio;
        }
      }
    }
  }
  if (o.saturate && alpha > 1.0) Saturate(p, c.first(pool), r, s, out);
}

// ---- The order-list vectors -------------------------------------------------

// The order-list vectors as one row-major matrix, with what the cosine form
// needs per row (the dot with itself and its square root), so that
// distances come from the row kernels with GraphDistance's bits.
class Matrix {
 public:
  Matrix(std::span<const FloatSpan> nodes, std::span<const uint32_t> order, uint32_t metric)
      : dim_(nodes[order[0]].size()), rows_(order.size()) {
    cosine_ = metric != kL2 && metric != kMipsL2;
    data_.resize(rows_ * dim_);
    for (size_t i = 0; i < rows_; ++i) {
      std::copy(nodes[order[i]].begin(), nodes[order[i]].end(), data_.begin() + i * dim_);
    }
    if (!cosine_) return;
    sq_.resize(rows_);
    root_.resize(rows_);
    for (size_t i = 0; i < rows_; ++i) {
      sq_[i] = DotF32(Row(i), Row(i), dim_);
      root_[i] = std::sqrt(sq_[i]);
    }
  }

  size_t rows() const { return rows_; }
  size_t dim() const { return dim_; }
  const float* Row(size_t i) const { return data_.data() + i * dim_; }

  // out[k] = GraphDistance(row a, row first + k) for k < count.
  void ToRange(uint32_t a, size_t first, size_t count, float* out) const {
    if (!cosine_) return SquaredL2F32Rows(Row(a), Row(first), dim_, dim_, count, out);
    DotF32Rows(Row(a), Row(first), dim_, dim_, count, out);
    Finish(a, sq_.data() + first, root_.data() + first, count, out);
  }

  // out[k] = GraphDistance(row a, row ids[k]) for k < count.
  void ToRows(uint32_t a, const uint32_t* ids, size_t count, float* out,
              std::vector<const float*>& ptrs, std::vector<float>& sq,
              std::vector<float>& root) const {
    ptrs.resize(count);
    for (size_t k = 0; k < count; ++k) ptrs[k] = Row(ids[k]);
    if (!cosine_) return SquaredL2F32Gather(Row(a), ptrs.data(), dim_, count, out);
    DotF32Gather(Row(a), ptrs.data(), dim_, count, out);
    sq.resize(count);
    root.resize(count);
    for (size_t k = 0; k < count; ++k) {
      sq[k] = sq_[ids[k]];
      root[k] = root_[ids[k]];
    }
    Finish(a, sq.data(), root.data(), count, out);
  }

 private:
  // 1 - d / (|a| |b|), 1 where a norm is 0: GraphDistance's cosine form
  // from the products in `out`.
  void Finish(uint32_t a, const float* sq, const float* root, size_t count, float* out) const {
    const float ra = root_[a];
    const bool a_zero = sq_[a] == 0.0f;
    for (size_t k = 0; k < count; ++k) {
      const float d = 1.0f - out[k] / (ra * root[k]);
      out[k] = (a_zero || sq[k] == 0.0f) ? 1.0f : d;
    }
  }

  std::vector<float> data_;
  size_t dim_;
  size_t rows_;
  bool cosine_ = false;
  std::vector<float> sq_, root_;
};

// Per-thread scratch of the matrix's gathered distances.
struct GatherScratch {
  std::vector<const float*> ptrs;
  std::vector<float> sq, root;
};

// ---- First pass -----------------------------------------------------------

struct Cand {
  uint64_t key;  // RankKey(d, position)
  float d;
};
inline bool KeyLess(const Cand& a, const Cand& b) { return a.key < b.key; }

// The k nearest other rows of one row, as a max-heap on the rank key while
// rows arrive in order. A later row with the distance of the heap's top
// ranks after it (its position is larger), so it enters exactly when its
// distance is strictly before the top's.
class TopK {
 public:
  void Reset(size_t k) {
    k_ = k;
    heap_.clear();
    heap_.reserve(k);
  }
  void Offer(const float* d, size_t first, size_t count, size_t skip) {
    size_t j = 0;
    for (; j < count && heap_.size() < k_; ++j) {
      if (first + j == skip) continue;
      heap_.push_back({RankKey(d[j], static_cast<uint32_t>(first + j)), d[j]});
      std::push_heap(heap_.begin(), heap_.end(), KeyLess);
    }
    if (heap_.empty()) return;
    float top = heap_.front().d;
    for (; j < count; ++j) {
      if (!DistanceBefore(d[j], top) || first + j == skip) continue;
      std::pop_heap(heap_.begin(), heap_.end(), KeyLess);
      heap_.back() = {RankKey(d[j], static_cast<uint32_t>(first + j)), d[j]};
      std::push_heap(heap_.begin(), heap_.end(), KeyLess);
      top = heap_.front().d;
    }
  }
  // The selection in ascending order as (row, distance); empties the heap.
  void Take(std::vector<std::pair<uint32_t, float>>* out) {
    std::sort_heap(heap_.begin(), heap_.end(), KeyLess);
    out->clear();
    for (const Cand& c : heap_) out->emplace_back(static_cast<uint32_t>(c.key), c.d);
    heap_.clear();
  }

 private:
  size_t k_ = 0;
  std::vector<Cand> heap_;
};

// Rows are processed in blocks: a block of query rows meets the matrix a
// chunk of rows at a time, each chunk small enough to stay in the level-1
// cache while every query row of the block is scored against it.
constexpr size_t kChunkBytes = 32 * 1024;
constexpr size_t kMaxBlockRows = 64;
constexpr size_t kHeapBudget = 1 << 16;  // heap entries per block

size_t ChunkRows(size_t dim) {
  return std::clamp<size_t>(kChunkBytes / (std::max<size_t>(dim, 1) * sizeof(float)), 16, 4096);
}

size_t BlockRows(size_t k) {
  return std::clamp<size_t>(kHeapBudget / std::max<size_t>(k, 1), 1, kMaxBlockRows);
}

// Calls sink(row, candidates) for every row of [first, last), candidates
// being the row's first min(k, rows - 1) others in stable distance order.
template <class Sink>
void FirstPassBlock(const Matrix& x, size_t k, size_t first, size_t last, const Sink& sink) {
  const size_t chunk = ChunkRows(x.dim());
  std::vector<TopK> tops(last - first);
  for (TopK& t : tops) t.Reset(k);
  std::vector<float> d(chunk);
  for (size_t c0 = 0; c0 < x.rows(); c0 += chunk) {
    const size_t count = std::min(chunk, x.rows() - c0);
    for (size_t q = first; q < last; ++q) {
      x.ToRange(static_cast<uint32_t>(q), c0, count, d.data());
      tops[q - first].Offer(d.data(), c0, count, q);
    }
  }
  std::vector<std::pair<uint32_t, float>> list;
  for (size_t q = first; q < last; ++q) {
    tops[q - first].Take(&list);
    sink(static_cast<uint32_t>(q), list);
  }
}

// Runs FirstPassBlock over all rows on the worker pool; sink must be safe
// to call for different rows at once.
template <class Sink>
void FirstPass(const Matrix& x, const VamanaOptions& o, const Sink& sink) {
  const size_t k =
      std::min<size_t>(std::max(o.list_size, o.max_degree), x.rows() > 0 ? x.rows() - 1 : 0);
  const size_t block = BlockRows(k);
  const size_t blocks = (x.rows() + block - 1) / block;
  WorkerPool::Instance().ParallelFor(blocks, [&](size_t b) {
    const size_t first = b * block;
    FirstPassBlock(x, k, first, std::min(x.rows(), first + block), sink);
  });
}

// ---- Build ------------------------------------------------------------------

std::vector<uint32_t> OrderList(std::span<const FloatSpan> nodes) {
  std::vector<uint32_t> order;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].size() == nodes[0].size()) order.push_back(static_cast<uint32_t>(i));
  }
  return order;
}

using Lists = std::vector<std::vector<uint32_t>>;

// The reverse edges, in order-list order, re-pruning a list that grows
// past R with its distances recomputed from its own node.
void ReverseEdges(const Matrix& x, const VamanaOptions& o, Lists& adj) {
  PruneScratch ps;
  GatherScratch gs;
  std::vector<uint32_t> copy, pruned;
  std::vector<float> d;
  std::vector<uint64_t> keys;
  std::vector<std::pair<uint32_t, float>> cands;
  auto dist = [&](uint32_t a, const uint32_t* ids, size_t count, float* out) {
    x.ToRows(a, ids, count, out, gs.ptrs, gs.sq, gs.root);
  };
  for (uint32_t f = 0; f < adj.size(); ++f) {
    copy = adj[f];
    for (uint32_t j : copy) {
      std::vector<uint32_t>& lj = adj[j];
      if (std::find(lj.begin(), lj.end(), f) == lj.end()) lj.push_back(f);
      if (lj.size() <= o.max_degree) continue;
      d.resize(lj.size());
      dist(j, lj.data(), lj.size(), d.data());
      keys.clear();
      for (uint32_t i = 0; i < lj.size(); ++i) keys.push_back(RankKey(d[i], i));
      std::sort(keys.begin(), keys.end());
      cands.clear();
      for (uint64_t key : keys) {
        const uint32_t i = static_cast<uint32_t>(key);
        cands.emplace_back(lj[i], d[i]);
      }
      Prune(j, std::span<const std::pair<uint32_t, float>>(cands), o, dist, ps, &pruned);
      lj.swap(pruned);
    }
  }
}

// The lists over order-list positions, translated to node indices.
VamanaBuild ToNodes(size_t n, std::span<const uint32_t> order, const Lists& adj) {
  VamanaBuild out;
  out.has_list.assign(n, 0);
  std::vector<const std::vector<uint32_t>*> by_node(n, nullptr);
  for (size_t i = 0; i < order.size(); ++i) {
    out.has_list[order[i]] = 1;
    by_node[order[i]] = &adj[i];
  }
  out.offsets.reserve(n + 1);
  out.offsets.push_back(0);
  for (size_t v = 0; v < n; ++v) {
    if (by_node[v] != nullptr) {
      for (uint32_t pos : *by_node[v]) out.neighbors.push_back(order[pos]);
    }
    out.offsets.push_back(out.neighbors.size());
  }
  return out;
}

}  // namespace

std::vector<uint32_t> RobustPrune(std::span<const FloatSpan> nodes, uint32_t p,
                                  std::span<const std::pair<uint32_t, float>> candidates,
                                  const VamanaOptions& options) {
  auto dist = [&](uint32_t a, const uint32_t* ids, size_t count, float* out) {
    for (size_t k = 0; k < count; ++k) {
      out[k] = GraphDistance(nodes[a], nodes[ids[k]], options.metric);
    }
  };
  PruneScratch s;
  std::vector<uint32_t> out;
  Prune(p, candidates, options, dist, s, &out);
  return out;
}

Result<VamanaBuild> BuildVamana(std::span<const FloatSpan> nodes, const VamanaOptions& options,
                                VamanaTimings* timings) {
  if (options.max_degree == 0) return Status::InvalidArgument("vamana max_degree must be > 0");
  if (nodes.empty()) {
    VamanaBuild empty;
    empty.offsets.push_back(0);
    return empty;
  }
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const std::vector<uint32_t> order = OrderList(nodes);
  const Matrix x(nodes, order, options.metric);
  Lists adj(order.size());
  FirstPass(x, options, [&](uint32_t q, std::span<const std::pair<uint32_t, float>> cands) {
    thread_local PruneScratch ps;
    thread_local GatherScratch gs;
    auto dist = [&](uint32_t a, const uint32_t* ids, size_t count, float* out) {
      x.ToRows(a, ids, count, out, gs.ptrs, gs.sq, gs.root);
    };
    Prune(q, cands, options, dist, ps, &adj[q]);
  });
  const auto t1 = Clock::now();
  ReverseEdges(x, options, adj);
  const auto t2 = Clock::now();
  VamanaBuild out = ToNodes(nodes.size(), order, adj);
  out.entries = SelectEntries(nodes);
  if (timings != nullptr) {
    timings->first_pass_seconds = std::chrono::duration<double>(t1 - t0).count();
    timings->second_pass_seconds = std::chrono::duration<double>(t2 - t1).count();
    timings->entries_seconds = std::chrono::duration<double>(Clock::now() - t2).count();
  }
  return out;
}

std::vector<std::vector<std::pair<uint32_t, float>>> VamanaCandidates(
    std::span<const FloatSpan> nodes, const VamanaOptions& options) {
  std::vector<std::vector<std::pair<uint32_t, float>>> out;
  if (nodes.empty()) return out;
  const std::vector<uint32_t> order = OrderList(nodes);
  const Matrix x(nodes, order, options.metric);
  out.resize(order.size());
  FirstPass(x, options, [&](uint32_t q, std::span<const std::pair<uint32_t, float>> cands) {
    out[q].reserve(cands.size());
    for (const auto& [pos, d] : cands) out[q].emplace_back(order[pos], d);
  });
  return out;
}

}  // namespace tarn::vec
