#include "core/index/ivf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/base/numeric.h"
#include "core/index/farthest_points.h"

namespace tarn::vec {
namespace {

// Centroids in one flat array, so the k * n distances of an assignment round
// stream through contiguous memory. Rows keep their own lengths: training
// vectors of a column need not agree on length.
struct CentroidSet {
  std::vector<float> data;
  std::vector<size_t> offset;
  std::vector<uint32_t> length;

  size_t size() const { return offset.size(); }
  const float* row(size_t c) const { return data.data() + offset[c]; }
  void Add(FloatSpan v) {
    offset.push_back(data.size());
    length.push_back(static_cast<uint32_t>(v.size()));
    data.insert(data.end(), v.begin(), v.end());
  }
};

inline float Distance(FloatSpan x, const CentroidSet& c, size_t i) {
  return SquaredL2F32(x.data(), c.row(i), std::min<size_t>(x.size(), c.length[i]));
}

// Nearest centroid; the lowest index wins ties.
inline uint32_t Nearest(FloatSpan x, const CentroidSet& c) {
  uint32_t best = 0;
  float best_d = Distance(x, c, 0);
  const size_t k = c.size();
  for (size_t i = 1; i < k; ++i) {
    const float d = Distance(x, c, i);
    if (DistanceBefore(d, best_d)) {
      best_d = d;
      best = static_cast<uint32_t>(i);
    }
  }
  return best;
}

// Farthest-point seeding: vector 0, then repeatedly the unchosen vector whose
// distance to its nearest chosen centroid is largest (the earliest on ties;
// a vector whose distances are all NaN counts as the farthest).
// REQUIRES: 1 <= k <= xs.size().
CentroidSet FarthestPointSeeds(std::span<const FloatSpan> xs, size_t k) {
  CentroidSet c;
  c.offset.reserve(k);
  c.length.reserve(k);
  auto distances = [xs](size_t from, const uint32_t* points, size_t count, float* out) {
    const FloatSpan seed = xs[from];
    for (size_t g = 0; g < count; ++g) {
      const FloatSpan x = xs[points[g]];
      out[g] = SquaredL2F32(x.data(), seed.data(), std::min(x.size(), seed.size()));
    }
  };
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t i : FarthestPoints(xs.size(), 0, k, kNaN, distances)) c.Add(xs[i]);
  return c;
}

// One assignment round into `assign`; returns whether any entry changed.
bool AssignAll(std::span<const FloatSpan> xs, const CentroidSet& c, std::vector<uint32_t>* assign) {
  bool changed = false;
  for (size_t j = 0; j < xs.size(); ++j) {
    const uint32_t a = c.size() == 1 ? 0 : Nearest(xs[j], c);
    changed |= (*assign)[j] != a;
    (*assign)[j] = a;
  }
  return changed;
}

// Replaces each centroid that has members by their mean: components summed
// in member order from zero, then divided by the member count as a float.
// A centroid without members keeps its value. Fills `counts`.
void UpdateMeans(std::span<const FloatSpan> xs, const std::vector<uint32_t>& assign, CentroidSet* c,
                 std::vector<float>* sums, std::vector<uint32_t>* counts) {
  sums->assign(c->data.size(), 0.0f);
  counts->assign(c->size(), 0);
  for (size_t j = 0; j < xs.size(); ++j) {
    const uint32_t a = assign[j];
    float* s = sums->data() + c->offset[a];
    const float* x = xs[j].data();
    const size_t n = std::min<size_t>(xs[j].size(), c->length[a]);
    for (size_t i = 0; i < n; ++i) s[i] += x[i];
    ++(*counts)[a];
  }
  for (size_t a = 0; a < c->size(); ++a) {
    if ((*counts)[a] == 0) continue;
    const float m = static_cast<float>((*counts)[a]);
    const size_t begin = c->offset[a], end = begin + c->length[a];
    for (size_t i = begin; i < end; ++i) c->data[i] = (*sums)[i] / m;
  }
}

// `rounds` assignment and update rounds from the seeds in `c`.
void PlainLloyd(std::span<const FloatSpan> xs, uint32_t rounds, CentroidSet* c) {
  std::vector<uint32_t> assign(xs.size(), 0);
  std::vector<float> sums;
  std::vector<uint32_t> counts;
  for (uint32_t round = 0; round < rounds; ++round) {
    // Unchanged members give bit-identical means, so every later round
    // would repeat this one exactly.
    if (!AssignAll(xs, *c, &assign) && round > 0) break;
    UpdateMeans(xs, assign, c, &sums, &counts);
  }
}

// ---- Pruned path --------------------------------------------------------------
//
// On a column whose vectors share one length and are finite, the triangle
// inequality proves most centroids farther than the current nearest without
// computing their distance (bounds per vector as in Hamerly's k-means, and
// centroid-to-centroid distances as in Elkan's). The bounds are widened by
// the kernels' worst-case rounding error, so a centroid is skipped only when
// its computed distance would be strictly larger: every assignment, and so
// every centroid, is bit for bit the one the plain path computes.

// Components up to this magnitude keep every squared distance and every
// member sum finite.
constexpr float kSafeMagnitude = 0x1p50f;
constexpr size_t kMaxSafeDim = size_t{1} << 20;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr size_t kDescent = 8;  // head entries tried per greedy step
constexpr size_t kTrialDocs = 1024;

bool SafeVector(FloatSpan x, size_t dim) {
  if (x.size() != dim) return false;
  for (float v : x) {
    if (!(std::fabs(v) <= kSafeMagnitude)) return false;  // also rejects NaN
  }
  return true;
}

// Pruning needs several vectors per centroid to pay for the k * k distances
// between centroids it measures each round.
bool Prunable(std::span<const FloatSpan> xs, size_t k) {
  if (k < 2 || k > xs.size() / 8) return false;
  const size_t dim = xs[0].size();
  if (dim > kMaxSafeDim) return false;
  for (FloatSpan x : xs) {
    if (!SafeVector(x, dim)) return false;
  }
  return true;
}

// a + b and a - b rounded so that they stay upper and lower bounds.
inline double AddUp(double a, double b) { return (a + b) * (1 + 0x1p-50); }
inline double SubDown(double a, double b) {
  if (std::isinf(a)) return a;
  return (a - b) - (std::fabs(a) + std::fabs(b)) * 0x1p-50;
}

// Worst-case error of a computed squared distance over `dim` components of
// safe inputs: |computed - exact| <= rel * exact + abs. Each term rounds
// three times and each partial sum at most dim + 3 times; abs covers
// underflow. Both are about twice what the analysis needs.
class ErrorModel {
 public:
  explicit ErrorModel(size_t dim)
      : rel_(static_cast<double>(dim + 8) * 0x1p-23),
        abs_(static_cast<double>(dim + 8) * 0x1p-130) {}

  // Bounds on the exact Euclidean distance behind a computed squared one.
  double LowerRoot(float sq) const {
    const double v = (static_cast<double>(sq) - abs_) / (1 + rel_);
    return v > 0 ? std::sqrt(v) * kDown : 0;
  }
  double UpperRoot(float sq) const {
    return std::sqrt((static_cast<double>(sq) + abs_) / (1 - rel_)) * kUp;
  }
  // The largest squared distance a pair at exact distance <= hi computes.
  double MaxSquared(double hi) const { return hi * hi * (1 + rel_) * kUp + abs_; }
  // Whether a pair at exact distance >= lo computes strictly more than sq.
  bool Exceeds(double lo, double sq) const {
    return lo > 0 && lo * lo * (1 - rel_) * kDown - abs_ > sq;
  }

 private:
  static constexpr double kDown = 1 - 0x1p-40, kUp = 1 + 0x1p-40;
  double rel_, abs_;
};

inline float CentroidDistance(const CentroidSet& c, size_t i, size_t j) {
  return SquaredL2F32(c.row(i), c.row(j), std::min(c.length[i], c.length[j]));
}

// Per vector: its centroid, an upper bound on the exact distance to it and
// a lower bound on the exact distance to every other centroid.
struct PointBounds {
  std::vector<uint32_t> assign;
  std::vector<double> upper, lower;
};

// The vectors whose nearest seed is one seed, with what the seeding needs
// to skip them all at once.
struct SeedGroup {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  std::vector<uint32_t> members;
  double max_upper = 0;   // largest upper bound among members
  float max_min_d = 0;    // largest computed distance to the seed
  uint32_t far = kNone;   // unchosen member farthest from the seed, earliest on ties
  double pending = kInf;  // lower bound from the seeds skipped for the whole group

  void Reset() {
    max_upper = 0;
    max_min_d = 0;
    far = kNone;
  }
  void Count(uint32_t j, float d, double upper, bool chosen) {
    max_upper = std::max(max_upper, upper);
    max_min_d = std::max(max_min_d, d);
    if (!chosen && (far == kNone || d > far_d_ || (d == far_d_ && j < far))) {
      far = j;
      far_d_ = d;
    }
  }
  float far_d() const { return far_d_; }

 private:
  float far_d_ = 0;
};

// Farthest-point seeding that also leaves in `pb` each vector's nearest seed
// (the lowest index on ties, as an assignment round would pick it). Vectors
// are grouped by nearest seed; a new seed provably farther from a whole
// group than its members' current seed is not measured against them.
class Seeder {
 public:
  // REQUIRES: Prunable(xs, k).
  Seeder(std::span<const FloatSpan> xs, size_t k, const ErrorModel& em, PointBounds* pb)
      : xs_(xs),
        k_(k),
        em_(em),
        pb_(pb),
        min_d_(xs.size()),
        second_d_(xs.size(), kInfF),
        chosen_(xs.size(), 0),
        groups_(k) {}

  CentroidSet Run() {
    const uint32_t n = static_cast<uint32_t>(xs_.size());
    c_.offset.reserve(k_);
    c_.length.reserve(k_);
    c_.Add(xs_[0]);
    chosen_[0] = 1;
    pb_->assign.assign(n, 0);
    pb_->upper.resize(n);
    pb_->lower.assign(n, kInf);
    SeedGroup& first = groups_[0];
    first.members.resize(n);
    for (uint32_t j = 0; j < n; ++j) {
      min_d_[j] = Distance(xs_[j], c_, 0);
      pb_->upper[j] = em_.UpperRoot(min_d_[j]);
      first.members[j] = j;
      first.Count(j, min_d_[j], pb_->upper[j], j == 0);
    }
    while (c_.size() < k_) AddSeed(Farthest());
    for (const SeedGroup& g : groups_) {
      for (uint32_t j : g.members) {
        pb_->lower[j] = std::min({pb_->lower[j], g.pending, em_.LowerRoot(second_d_[j])});
      }
    }
    return std::move(c_);
  }

 private:
  // The unchosen vector farthest from its nearest seed, the earliest on ties.
  uint32_t Farthest() const {
    uint32_t best = SeedGroup::kNone;
    for (size_t o = 0; o < c_.size(); ++o) {
      const SeedGroup& g = groups_[o];
      if (g.far == SeedGroup::kNone) continue;
      const float d = g.far_d();
      if (best == SeedGroup::kNone || d > min_d_[best] || (d == min_d_[best] && g.far < best)) {
        best = g.far;
      }
    }
    return best;
  }

  void AddSeed(uint32_t chosen) {
    chosen_[chosen] = 1;
    const uint32_t home = pb_->assign[chosen];
    c_.Add(xs_[chosen]);
    const uint32_t m = static_cast<uint32_t>(c_.size() - 1);
    to_seed_.resize(m);
    visit_.assign(m, 0);
    size_t load = 0;  // vectors in the groups to visit
    for (uint32_t o = 0; o < m; ++o) {
      SeedGroup& g = groups_[o];
      to_seed_[o] = em_.LowerRoot(CentroidDistance(c_, m, o));
      const double lo = SubDown(to_seed_[o], g.max_upper);
      // The chosen vector's group must recount without it.
      if (o != home && em_.Exceeds(lo, g.max_min_d)) {
        g.pending = std::min(g.pending, lo);
      } else {
        visit_[o] = 1;
        load += g.members.size();
      }
    }
    Visit(m, load);
    for (uint32_t o = 0; o <= m; ++o) {
      if (o < m && !visit_[o]) continue;
      SeedGroup& g = groups_[o];
      g.pending = kInf;
      g.Reset();
      for (uint32_t j : g.members) g.Count(j, min_d_[j], pb_->upper[j], chosen_[j] != 0);
    }
  }

  // Offers seed m to the members of the groups to visit, moving those it is
  // nearer to into its own group. Sparse visits go group by group; dense
  // ones sweep all vectors in order, which streams through memory as the
  // plain loop does.
  void Visit(uint32_t m, size_t load) {
    std::vector<uint32_t>& fresh = groups_[m].members;
    if (load * 8 > xs_.size()) {
      for (uint32_t o = 0; o < m; ++o) {
        if (visit_[o]) groups_[o].members.clear();
      }
      for (uint32_t j = 0; j < xs_.size(); ++j) {
        const uint32_t o = pb_->assign[j];
        if (o < m && visit_[o]) (Moves(j, m) ? fresh : groups_[o].members).push_back(j);
      }
      return;
    }
    for (uint32_t o = 0; o < m; ++o) {
      if (!visit_[o]) continue;
      std::vector<uint32_t>& members = groups_[o].members;
      size_t kept = 0;
      for (uint32_t j : members) {
        if (Moves(j, m)) {
          fresh.push_back(j);
        } else {
          members[kept++] = j;
        }
      }
      members.resize(kept);
    }
    std::sort(fresh.begin(), fresh.end());
  }

  // Offers seed m to vector j: measured unless the seed is provably farther
  // than its nearest. Returns whether the seed is nearer.
  bool Moves(uint32_t j, uint32_t m) {
    const uint32_t o = pb_->assign[j];
    double& lower = pb_->lower[j];
    lower = std::min(lower, groups_[o].pending);
    const double lo = SubDown(to_seed_[o], pb_->upper[j]);
    if (em_.Exceeds(lo, min_d_[j])) {
      lower = std::min(lower, lo);
      return false;
    }
    const float d = Distance(xs_[j], c_, m);
    if (d < min_d_[j]) {
      second_d_[j] = std::min(second_d_[j], min_d_[j]);
      min_d_[j] = d;
      pb_->assign[j] = m;
      pb_->upper[j] = em_.UpperRoot(d);
      return true;
    }
    second_d_[j] = std::min(second_d_[j], d);
    return false;
  }

  std::span<const FloatSpan> xs_;
  const size_t k_;
  const ErrorModel& em_;
  PointBounds* pb_;
  CentroidSet c_;
  std::vector<float> min_d_;     // computed distance to the nearest seed
  std::vector<float> second_d_;  // least computed distance to another seed
  std::vector<uint8_t> chosen_;
  std::vector<SeedGroup> groups_;
  std::vector<double> to_seed_;  // lower bounds from the newest seed to each other
  std::vector<uint8_t> visit_;   // per group: whether the newest seed is offered
};

// How far each centroid moved in an update: an upper bound per centroid,
// and the largest among all but the one that moved most.
struct Movement {
  std::vector<double> moved;
  size_t first = 0;   // the centroid that moved most
  double second = 0;  // the largest movement of any other
  // The largest movement of any centroid other than a.
  double others(size_t a) const { return a == first ? second : moved[first]; }
};

// Lower bounds on the exact distances between centroids: for each centroid,
// the others nearest to it in ascending order (its head; every other
// centroid is at least as far as the head's last) and the gap to its
// nearest. After an update the bounds can be lowered by the movement
// instead of remeasured.
class CentroidGeometry {
 public:
  struct Neighbour {
    float lo;
    uint32_t id;
  };

  // REQUIRES: c.size() >= 2.
  void Refresh(const CentroidSet& c, const ErrorModel& em) {
    k_ = c.size();
    width_ = std::min<size_t>(k_ - 1, kHeadWidth);
    heads_.resize(k_ * width_);
    gap_.resize(k_);
    slack_.assign(k_, 0.0);
    // Sorted by computed squared distance; the bounds are monotone in it.
    std::vector<Neighbour> all(k_ - 1);
    auto nearer = [](const Neighbour& x, const Neighbour& y) { return x.lo < y.lo; };
    for (size_t a = 0; a < k_; ++a) {
      size_t n = 0;
      for (size_t j = 0; j < k_; ++j) {
        if (j != a) all[n++] = {CentroidDistance(c, a, j), uint32_t(j)};
      }
      std::partial_sort(all.begin(), all.begin() + width_, all.end(), nearer);
      Neighbour* head = &heads_[a * width_];
      for (size_t i = 0; i < width_; ++i) head[i] = {RoundDown(em.LowerRoot(all[i].lo)), all[i].id};
      gap_[a] = head[0].lo;
    }
  }
  // Centroid a's distance to any other shrank by at most its own movement
  // plus the largest other one.
  void Shift(const Movement& mv) {
    for (size_t a = 0; a < k_; ++a) {
      slack_[a] = AddUp(slack_[a], AddUp(mv.moved[a], mv.others(a)));
    }
  }

  double gap(size_t a) const { return SubDown(gap_[a], slack_[a]); }
  // Subtracted from every entry of a's head.
  double slack(size_t a) const { return slack_[a]; }
  std::span<const Neighbour> head(size_t a) const {
    return std::span<const Neighbour>(heads_.data() + a * width_, width_);
  }

 private:
  // Scans seldom get past the nearest few: a vector is rarely within twice
  // its own distance of many centroids.
  static constexpr size_t kHeadWidth = 64;
  static float RoundDown(double v) {
    float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, 0.0f) : f;
  }
  size_t k_ = 0;
  size_t width_ = 0;
  std::vector<double> gap_, slack_;
  std::vector<Neighbour> heads_;
};

// Marks of the centroids one scan has measured; cleared by a new epoch.
class SeenSet {
 public:
  explicit SeenSet(size_t k) : epoch_of_(k, 0) {}
  void NextScan() {
    if (++epoch_ == 0) {  // wrapped: old marks could collide
      std::fill(epoch_of_.begin(), epoch_of_.end(), 0);
      epoch_ = 1;
    }
  }
  // Marks i; returns whether it was already marked in this scan.
  bool TestAndSet(size_t i) {
    if (epoch_of_[i] == epoch_) return true;
    epoch_of_[i] = epoch_;
    return false;
  }

 private:
  std::vector<uint32_t> epoch_of_;
  uint32_t epoch_ = 0;
};

// The running nearest centroid of one vector.
struct Nearness {
  uint32_t best;
  float best_d;
  double best_up;          // upper bound on the exact distance to best
  float second_d = kInfF;  // least computed distance to any other
  double lower = kInf;     // lower bound for the others not measured
  size_t measured = 0;

  // Measures centroid j; returns whether it became the best.
  bool Offer(FloatSpan x, const CentroidSet& c, const ErrorModel& em, uint32_t j) {
    ++measured;
    const float d = Distance(x, c, j);
    if (d < best_d || (d == best_d && j < best)) {
      second_d = std::min(second_d, best_d);
      best = j;
      best_d = d;
      best_up = em.UpperRoot(d);
      return true;
    }
    second_d = std::min(second_d, d);
    return false;
  }
};

// The nearest centroid (lowest index on ties) from r's hint. Walks the
// current best's head, moving to a better centroid's head when one turns
// up, and stops where the rest of the head, and so every centroid beyond
// it, is provably farther than the best; if the head runs out first,
// measures every centroid not yet measured. With `pivots`, first measures
// the centroids below that index and moves greedily through the nearest few
// of each head, so that a poor hint costs little. Leaves in r the best with
// its upper bound and a lower bound for all others.
void FullScan(FloatSpan x, const CentroidSet& c, const CentroidGeometry& g, const ErrorModel& em,
              uint32_t pivots, SeenSet* seen, Nearness* r) {
  seen->NextScan();
  seen->TestAndSet(r->best);
  for (uint32_t j = 0; j < pivots; ++j) {
    if (!seen->TestAndSet(j)) r->Offer(x, c, em, j);
  }
  if (pivots > 0) {
    uint32_t from;
    do {
      from = r->best;
      for (const auto& nb : g.head(from).first(std::min(g.head(from).size(), kDescent))) {
        if (!seen->TestAndSet(nb.id)) r->Offer(x, c, em, nb.id);
      }
    } while (r->best != from);
  }
  std::span<const CentroidGeometry::Neighbour> head = g.head(r->best);
  double reach = AddUp(g.slack(r->best), r->best_up);
  bool settled = false;
  for (size_t pos = 0; pos < head.size(); ++pos) {
    const double lo = SubDown(head[pos].lo, reach);
    if (em.Exceeds(lo, r->best_d)) {
      r->lower = lo;
      settled = true;
      break;
    }
    if (!seen->TestAndSet(head[pos].id) && r->Offer(x, c, em, head[pos].id)) {
      head = g.head(r->best);
      reach = AddUp(g.slack(r->best), r->best_up);
      pos = size_t(-1);  // restart on the new best's head
    }
  }
  if (!settled) {
    for (uint32_t j = 0; j < c.size(); ++j) {
      if (!seen->TestAndSet(j)) r->Offer(x, c, em, j);
    }
  }
  r->lower = std::min(r->lower, em.LowerRoot(r->second_d));
}

// One assignment round. Returns whether any vector changed centroid and
// adds the distances measured to *measured.
bool BoundedRound(std::span<const FloatSpan> xs, const CentroidSet& c, const CentroidGeometry& g,
                  const ErrorModel& em, PointBounds* pb, size_t* measured) {
  bool changed = false;
  SeenSet seen(c.size());
  for (size_t j = 0; j < xs.size(); ++j) {
    const uint32_t a = pb->assign[j];
    double up = pb->upper[j];
    double lo = std::max(pb->lower[j], SubDown(g.gap(a), up));
    if (em.Exceeds(lo, em.MaxSquared(up))) {
      pb->lower[j] = lo;
      continue;
    }
    const float da = Distance(xs[j], c, a);
    ++*measured;
    up = em.UpperRoot(da);
    lo = std::max(pb->lower[j], SubDown(g.gap(a), up));
    if (em.Exceeds(lo, da)) {
      pb->upper[j] = up;
      pb->lower[j] = lo;
      continue;
    }
    Nearness r{a, da, up};
    FullScan(xs[j], c, g, em, 0, &seen, &r);
    *measured += r.measured;
    changed |= r.best != a;
    pb->assign[j] = r.best;
    pb->upper[j] = r.best_up;
    pb->lower[j] = r.lower;
  }
  return changed;
}

// How far each centroid moved from `old_data`; widens the bounds by it.
void ShiftBounds(const std::vector<float>& old_data, const CentroidSet& c, const ErrorModel& em,
                 PointBounds* pb, Movement* mv) {
  const size_t k = c.size();
  mv->moved.resize(k);
  mv->first = 0;
  for (size_t a = 0; a < k; ++a) {
    mv->moved[a] = em.UpperRoot(SquaredL2F32(old_data.data() + c.offset[a], c.row(a), c.length[a]));
    if (mv->moved[a] > mv->moved[mv->first]) mv->first = a;
  }
  mv->second = 0;
  for (size_t a = 0; a < k; ++a) {
    if (a != mv->first) mv->second = std::max(mv->second, mv->moved[a]);
  }
  for (size_t j = 0; j < pb->assign.size(); ++j) {
    const uint32_t a = pb->assign[j];
    pb->upper[j] = AddUp(pb->upper[j], mv->moved[a]);
    pb->lower[j] = SubDown(pb->lower[j], mv->others(a));
  }
}

// Lloyd rounds after Seeder, whose nearest seeds are the first round's
// assignment. Where the bounds prune little (no cluster structure), the
// remaining rounds run the plain loop, which computes the same. The
// geometry costs k * k distances to remeasure, so it is remeasured once
// its slack has cost the rounds more than that. With `settle`, leaves in
// pb->assign each vector's nearest final centroid.
void PrunedLloyd(std::span<const FloatSpan> xs, uint32_t rounds, const ErrorModel& em, bool settle,
                 PointBounds* pb, CentroidSet* c) {
  CentroidGeometry g;
  Movement mv;
  std::vector<float> old_data, sums;
  std::vector<uint32_t> counts;
  bool plain = false, stale = true;
  size_t baseline = 0;  // distances measured in the round after a refresh
  const size_t k = c->size();
  // One more assignment after the last update settles the vectors.
  for (uint64_t round = 0; round < uint64_t{rounds} + (settle ? 1 : 0); ++round) {
    if (round > 0) {
      // As in PlainLloyd: an unchanged assignment would repeat itself.
      if (plain) {
        if (!AssignAll(xs, *c, &pb->assign)) break;
      } else {
        const bool refreshed = stale;
        if (refreshed) g.Refresh(*c, em);
        size_t measured = 0;
        if (!BoundedRound(xs, *c, g, em, pb, &measured)) break;
        if (refreshed) baseline = measured;
        stale = measured > baseline + k * k;
        plain = measured > xs.size() * k / 2;
      }
    }
    if (round == rounds) break;  // settled
    old_data = c->data;
    UpdateMeans(xs, pb->assign, c, &sums, &counts);
    if (!plain && (settle || round + 1 < rounds)) {
      ShiftBounds(old_data, *c, em, pb, &mv);
      g.Shift(mv);
    }
  }
}

using Ranked = std::pair<float, uint32_t>;  // distance, centroid index

// The first `count` entries in the order of a stable sort by distance.
void SortPrefix(std::vector<Ranked>* v, size_t count) {
  auto before = [](const Ranked& a, const Ranked& b) {
    if (DistanceBefore(a.first, b.first)) return true;
    if (DistanceBefore(b.first, a.first)) return false;
    return a.second < b.second;  // stored order, which a stable sort keeps
  };
  std::partial_sort(v->begin(), v->begin() + count, v->end(), before);
}

Status CheckTraining(size_t count, uint32_t n_list, std::string_view field) {
  if (n_list == 0) return Status::InvalidArgument("ivf n_list must be > 0");
  if (count == 0) {
    return Status::InvalidArgument("no dense vectors found for field: " + std::string(field));
  }
  return Status::OK();
}

// Trains on xs; with `settle` on the pruned path, also leaves each vector's
// nearest final centroid in *assign and returns true.
bool Train(std::span<const FloatSpan> xs, uint32_t n_list, uint32_t n_iters, bool settle,
           CentroidSet* c, std::vector<uint32_t>* assign) {
  const size_t k = std::min<size_t>(xs.size(), n_list);
  const uint32_t rounds = n_iters == 0 ? 3 : n_iters;
  if (!Prunable(xs, k)) {
    *c = FarthestPointSeeds(xs, k);
    PlainLloyd(xs, rounds, c);
    return false;
  }
  const ErrorModel em(xs[0].size());
  PointBounds pb;
  *c = Seeder(xs, k, em, &pb).Run();
  PrunedLloyd(xs, rounds, em, settle, &pb, c);
  *assign = std::move(pb.assign);
  return settle;
}

std::vector<DenseF32> ToVectors(const CentroidSet& c) {
  std::vector<DenseF32> out;
  out.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) out.emplace_back(c.row(i), c.row(i) + c.length[i]);
  return out;
}

// Walks from the first centroids, which training left spread out (they come
// in seeding order), through the geometry to each vector's nearest.
void PostPruned(std::span<const FloatSpan> xs, std::span<const uint32_t> posted,
                const CentroidSet& c, std::vector<std::vector<uint32_t>>* lists) {
  const ErrorModel em(xs[0].size());
  CentroidGeometry g;
  g.Refresh(c, em);
  SeenSet seen(c.size());
  const uint32_t pivots = static_cast<uint32_t>(std::ceil(std::sqrt(double(c.size()))));
  size_t measured = 0;
  for (size_t j = 0; j < xs.size(); ++j) {
    // Without cluster structure the walks measure nearly everything; the
    // plain loop then does the same work with less bookkeeping.
    if (j == kTrialDocs && measured > kTrialDocs * c.size() / 2) {
      for (; j < xs.size(); ++j) (*lists)[Nearest(xs[j], c)].push_back(posted[j]);
      return;
    }
    const float d0 = Distance(xs[j], c, 0);
    Nearness r{0, d0, em.UpperRoot(d0)};
    FullScan(xs[j], c, g, em, pivots, &seen, &r);
    measured += r.measured;
    (*lists)[r.best].push_back(posted[j]);
  }
}

// Posts the dense f32 documents of centroid 0's length. REQUIRES: c.size() > 0.
std::vector<std::vector<uint32_t>> Post(std::span<const IvfDocVector> docs, const CentroidSet& c) {
  const size_t dim = c.length[0];
  std::vector<uint32_t> posted;
  std::vector<FloatSpan> xs;
  for (size_t j = 0; j < docs.size(); ++j) {
    const IvfDocVector& d = docs[j];
    if (!d.dense_f32 || !d.vector || d.vector->size() != dim) continue;
    posted.push_back(static_cast<uint32_t>(j));
    xs.push_back(*d.vector);
  }
  std::vector<std::vector<uint32_t>> lists(c.size());
  bool prunable = !xs.empty() && Prunable(xs, c.size());
  for (size_t i = 0; prunable && i < c.size(); ++i) {
    prunable = SafeVector(FloatSpan(c.row(i), c.length[i]), dim);
  }
  if (prunable) {
    PostPruned(xs, posted, c, &lists);
  } else {
    for (size_t j = 0; j < xs.size(); ++j) lists[Nearest(xs[j], c)].push_back(posted[j]);
  }
  return lists;
}

}  // namespace

Result<std::vector<DenseF32>> TrainIvf(std::span<const FloatSpan> training, uint32_t n_list,
                                       uint32_t n_iters, std::string_view field) {
  TARN_RETURN_IF_ERROR(CheckTraining(training.size(), n_list, field));
  CentroidSet c;
  std::vector<uint32_t> unused;
  Train(training, n_list, n_iters, false, &c, &unused);
  return ToVectors(c);
}

Result<std::vector<std::vector<uint32_t>>> AssignPostings(std::span<const IvfDocVector> docs,
                                                          std::span<const DenseF32> centroids) {
  if (centroids.empty()) return Status::InvalidArgument("ivf centroids must not be empty");
  CentroidSet c;
  c.offset.reserve(centroids.size());
  c.length.reserve(centroids.size());
  for (const DenseF32& v : centroids) c.Add(v);
  return Post(docs, c);
}

Result<IvfBuild> TrainAndPostIvf(std::span<const IvfDocVector> docs, uint32_t n_list,
                                 uint32_t n_iters, std::string_view field) {
  std::vector<FloatSpan> training;
  std::vector<uint32_t> doc_of;
  for (size_t j = 0; j < docs.size(); ++j) {
    if (!docs[j].vector) continue;
    training.push_back(*docs[j].vector);
    doc_of.push_back(static_cast<uint32_t>(j));
  }
  TARN_RETURN_IF_ERROR(CheckTraining(training.size(), n_list, field));
  CentroidSet c;
  std::vector<uint32_t> assign;
  IvfBuild out;
  if (Train(training, n_list, n_iters, true, &c, &assign)) {
    // Training vectors share one length here, so every dense f32 one is
    // posted, to the centroid training settled it on.
    out.postings.resize(c.size());
    for (size_t t = 0; t < training.size(); ++t) {
      if (docs[doc_of[t]].dense_f32) out.postings[assign[t]].push_back(doc_of[t]);
    }
  } else {
    out.postings = Post(docs, c);
  }
  out.centroids = ToVectors(c);
  return out;
}

std::optional<IvfProbeParams> ReadIvfProbeParams(const IndexDesc& params) {
  if (!params.type.IvfProbe()) return std::nullopt;
  IvfProbeParams p;
  p.n_list = params.n_list.value.value_or(0);
  const std::optional<uint64_t> nprobe = params.nprobe.value;
  p.nprobe = nprobe && *nprobe > 0 ? *nprobe : CeilSqrt(p.n_list);
  if (p.n_list < 2 || p.nprobe == 0) return std::nullopt;
  return p;
}

namespace {

// Distances from the query to the centroids of its length, in stored order,
// at most `most` of them. A run of such centroids lies in one stretch of the
// flat array, one query length apart, so it is measured four rows at a
// time with the same bits as one row at a time.
void RankCentroids(const IvfState& s, FloatSpan query, uint64_t most, std::vector<Ranked>* ranked) {
  const size_t centroids = s.centroid_count();
  const size_t n = query.size();
  float d[64];
  size_t i = 0;
  while (i < centroids && ranked->size() < most) {
    if (s.centroid_offsets[i + 1] - s.centroid_offsets[i] != n) {
      ++i;
      continue;
    }
    const size_t room = static_cast<size_t>(std::min<uint64_t>(most - ranked->size(), 64));
    size_t run = 1;
    while (run < room && i + run < centroids &&
           s.centroid_offsets[i + run + 1] - s.centroid_offsets[i + run] == n) {
      ++run;
    }
    SquaredL2F32Rows(query.data(), s.centroid_data.data() + s.centroid_offsets[i], n, n, run, d);
    for (size_t r = 0; r < run; ++r) ranked->emplace_back(d[r], static_cast<uint32_t>(i + r));
    i += run;
  }
}

}  // namespace

std::optional<std::vector<Slot>> ProbeIvf(const IvfState& s, const IvfProbeParams& params,
                                          FloatSpan query, uint64_t limit, const LiveDocs& live) {
  if (live.links == nullptr) return std::nullopt;
  const std::vector<Slot>& doc_of = live.links->ivf_doc;
  std::vector<Ranked> ranked;
  ranked.reserve(static_cast<size_t>(std::min<uint64_t>(params.n_list, s.centroid_count())));
  RankCentroids(s, query, params.n_list, &ranked);
  if (ranked.empty()) return std::nullopt;
  const size_t visit = static_cast<size_t>(std::min<uint64_t>(params.nprobe, ranked.size()));
  SortPrefix(&ranked, visit);

  std::vector<Slot> out;
  if (limit == 0) return out;
  const size_t lists = s.posting_offsets.empty() ? 0 : s.posting_offsets.size() - 1;
  uint64_t posted = 0;
  for (size_t v = 0; v < visit; ++v) {
    const uint32_t list = ranked[v].second;
    if (list < lists) posted += s.posting_offsets[list + 1] - s.posting_offsets[list];
  }
  out.reserve(static_cast<size_t>(std::min(posted, limit)));
  for (size_t v = 0; v < visit; ++v) {
    const uint32_t list = ranked[v].second;
    if (list >= lists) continue;
    for (uint32_t i = s.posting_offsets[list]; i < s.posting_offsets[list + 1]; ++i) {
      const uint32_t name = s.posting_names[i];
      if (name == kNoName) continue;  // not an identifier: names no document
      const Slot doc = doc_of[name];
      if (doc == kNoSlot || !live.Allowed(doc)) continue;
      out.push_back(doc);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

std::vector<Slot> ClusterOnTheFly(const IvfProbeParams& params,
                                  std::span<const IvfCandidate> candidates, FloatSpan query,
                                  uint64_t limit) {
  std::vector<Slot> out;
  if (candidates.empty() || limit == 0 || params.n_list == 0) return out;
  const size_t n = candidates.size();
  std::vector<FloatSpan> xs;
  xs.reserve(n);
  for (const IvfCandidate& c : candidates) xs.push_back(c.vector);

  const size_t k = static_cast<size_t>(std::min<uint64_t>(params.n_list, n));
  CentroidSet c;
  std::vector<uint32_t> assign(n, 0);
  if (Prunable(xs, k)) {
    PointBounds pb;
    const ErrorModel em(xs[0].size());
    c = Seeder(xs, k, em, &pb).Run();
    assign = std::move(pb.assign);
  } else {
    c = FarthestPointSeeds(xs, k);
    (void)AssignAll(xs, c, &assign);
  }
  std::vector<float> sums;
  std::vector<uint32_t> counts;
  UpdateMeans(xs, assign, &c, &sums, &counts);

  std::vector<Ranked> ranked(k);
  for (size_t i = 0; i < k; ++i) ranked[i] = {Distance(query, c, i), static_cast<uint32_t>(i)};
  const size_t visit = static_cast<size_t>(std::min<uint64_t>(params.nprobe, k));
  SortPrefix(&ranked, visit);

  // Members grouped by cluster, each group in assignment order.
  std::vector<uint32_t> start(k + 1, 0);
  for (size_t a = 0; a < k; ++a) start[a + 1] = start[a] + counts[a];
  std::vector<uint32_t> members(n);
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (size_t j = 0; j < n; ++j) members[fill[assign[j]]++] = static_cast<uint32_t>(j);

  for (size_t v = 0; v < visit; ++v) {
    const uint32_t a = ranked[v].second;
    for (uint32_t m = start[a]; m < start[a + 1]; ++m) {
      out.push_back(candidates[members[m]].doc);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace tarn::vec
