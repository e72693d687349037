// Farthest-point sampling, which seeds both the graph entries (after the
// medoid) and the IVF centroids (after the first vector).
#ifndef TARN_CORE_INDEX_FARTHEST_POINTS_H_
#define TARN_CORE_INDEX_FARTHEST_POINTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/numeric.h"

namespace tarn::vec {

// Chooses point `first` of points 0 .. n-1, then, while fewer than `k` are
// chosen and some are not, the unchosen point whose least distance to the
// chosen ones is largest (strictly larger replaces, so the earliest wins
// ties; distances ordered by DistanceBefore, NaN above every number).
// Returns the chosen points in the order chosen.
//
// `distances(from, points, count, out)` writes to out[0 .. count) the
// distances from chosen point `from` to points[0 .. count), count 1 to 4,
// so that a caller can score four at once. `unreached` starts every
// point's least distance: +inf lets a point whose distances are all NaN
// tie with one at infinite distance, NaN ranks it above every such point.
// One distance per unchosen point and chosen point is computed.
// REQUIRES: first < n.
template <class Distances>
std::vector<uint32_t> FarthestPoints(size_t n, size_t first, size_t k, float unreached,
                                     Distances distances) {
  std::vector<uint32_t> out;
  std::vector<float> least(n, unreached);
  std::vector<char> chosen(n, 0);
  size_t next = first;
  for (;;) {
    chosen[next] = 1;
    out.push_back(static_cast<uint32_t>(next));
    if (out.size() >= k) return out;
    size_t pick = n;
    uint32_t group[4];
    size_t count = 0;
    // The running minimum is updated in the pass that finds the next point.
    auto flush = [&] {
      float d[4];
      distances(next, group, count, d);
      for (size_t g = 0; g < count; ++g) {
        const uint32_t j = group[g];
        if (DistanceBefore(d[g], least[j])) least[j] = d[g];
        if (pick == n || DistanceBefore(least[pick], least[j])) pick = j;
      }
      count = 0;
    };
    for (size_t j = 0; j < n; ++j) {
      if (chosen[j]) continue;
      group[count++] = static_cast<uint32_t>(j);
      if (count == 4) flush();
    }
    if (count > 0) flush();
    if (pick == n) return out;
    next = pick;
  }
}

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_FARTHEST_POINTS_H_
