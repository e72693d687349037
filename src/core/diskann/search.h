// The beam search over an open DiskANN file: a sorted candidate list of at
// most max(Lq, kc) PQ distances with a cursor that moves back when a better
// candidate lands before it, W nodes expanded per step, each expanded node
// rescored with the full-precision vector of its record.
#ifndef TARN_CORE_DISKANN_SEARCH_H_
#define TARN_CORE_DISKANN_SEARCH_H_

#include <cstdint>
#include <span>
#include <vector>

#include "core/diskann/reader.h"

namespace tarn::diskann {

struct SearchHit {
  uint32_t node;
  // IP/COSINE: the negated inner product; other metrics: the square root
  // of max(squared distance, 0).
  float value;
};

struct SearchResult {
  std::vector<SearchHit> hits;  // ascending distance, at most kc
  uint64_t visited = 0;         // nodes marked visited
};

// Searches for kc nodes with list size lq and beam width w (0 means 1).
// The full-precision distance runs over dim components, components missing
// from the query counting as 0: the negated inner product for IP (2) and
// COSINE (3), else the squared Euclidean distance. A node expanded twice
// (the cursor moved back past it) is scored and added twice, as the list
// rule says. Safe to call from several threads (scratch is per thread).
SearchResult Search(const Reader& r, std::span<const float> query, uint32_t kc, uint32_t lq,
                    uint32_t w);

// The full-precision distance Search uses between `query` and a stored
// vector `v` of dim components (v padded or cut to dim as the file holds it).
float FullDistance(std::span<const float> query, std::span<const float> v, uint32_t dim,
                   uint32_t metric);

}  // namespace tarn::diskann

#endif  // TARN_CORE_DISKANN_SEARCH_H_
