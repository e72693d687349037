// Product quantisation of the DiskANN file: c chunks over consecutive
// components (chunk length floor(dim / c), the last chunk the rest), up to
// 256 centroids per chunk trained by farthest-point seeding and 12 Lloyd
// rounds, one code byte per chunk, and the per-query distance table.
#ifndef TARN_CORE_DISKANN_PQ_H_
#define TARN_CORE_DISKANN_PQ_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::diskann {

inline constexpr uint32_t kMaxCentroids = 256;
inline constexpr uint32_t kLloydRounds = 12;
inline constexpr size_t kMaxTrainingSample = 200000;

struct PqModel {
  uint32_t dim = 0;
  uint32_t chunks = 0;             // c
  uint32_t chunk_length = 0;       // every chunk but the last
  uint32_t last_chunk_length = 0;  // dim - (c - 1) * chunk_length
  std::vector<uint32_t> counts;    // centroids per chunk
  // Chunk j's centroids, each length(j) floats, from pivots[pivot_begin[j]].
  std::vector<float> pivots;
  std::vector<uint64_t> pivot_begin;  // c + 1 entries

  // For short chunks, the centroids by component: component d of chunk
  // j's centroid k at columns[column_begin[j] + d * counts[j] + k], so that
  // a table row is computed across centroids. Filled by IndexColumns.
  std::vector<float> columns;
  std::vector<uint64_t> column_begin;

  uint32_t length(uint32_t j) const { return j + 1 == chunks ? last_chunk_length : chunk_length; }
  uint32_t begin(uint32_t j) const { return j * chunk_length; }  // first component of chunk j
  const float* centroid(uint32_t j, uint32_t k) const {
    return pivots.data() + pivot_begin[j] + static_cast<uint64_t>(k) * length(j);
  }
};

// The chunk split of `requested` chunks over dim components: c = requested
// capped at max(dim, 1), 0 meaning 1, and further capped at `cap`.
// Fills dim, chunks, chunk_length, last_chunk_length.
PqModel SplitChunks(uint32_t dim, uint32_t requested, uint32_t cap);

// Trains the model over `vectors` (node order; lengths may differ from dim:
// a chunk's sub-vector is clipped to the vector's length). Sample: all when
// at most kMaxTrainingSample, else every floor(n / kMaxTrainingSample)-th
// from the first. Per chunk, K = min(sub-vectors, 256) centroids seeded by
// farthest-point sampling from sub-vector 0 (ties to the later one, chosen
// ones may repeat), then exactly kLloydRounds rounds (lowest index wins
// assignment ties; an empty centroid keeps its value). Chunks train in
// parallel on the worker pool; the result does not depend on the threads.
// Squared distances between a sub-vector and a centroid run over the
// shorter length. `cap` as in SplitChunks.
PqModel TrainPq(std::span<const std::span<const float>> vectors, uint32_t dim,
                uint32_t requested_chunks, uint32_t cap);

// Chunks shorter than this build their table rows from `columns`.
inline constexpr uint32_t kColumnChunkLimit = 8;
// Fills columns/column_begin for the chunks shorter than kColumnChunkLimit
// (a model that answers many queries).
void IndexColumns(PqModel* m);

// c code bytes for v: per chunk the nearest centroid (lowest index on ties),
// 0 for a chunk whose sub-vector is empty.
void Encode(const PqModel& m, std::span<const float> v, uint8_t* out);

// Per chunk, one float per centroid: the negated inner product for metrics
// IP (2) and COSINE (3), else the squared Euclidean distance, over the
// shorter of the query's sub-vector and the centroid. Laid out as
// table[offset[j] + k] with offset as the model's pivot_begin / length.
struct DistanceTable {
  std::vector<float> values;
  std::vector<uint32_t> begin;  // c + 1 entries into values
  std::vector<uint32_t> counts;
  // The same values with every chunk's row widened to 256 entries, the
  // entries past its count at the largest finite float: a code then needs
  // no bounds check. Filled by BuildTable; empty tables use the rows above.
  std::vector<float> wide;
};
void BuildTable(const PqModel& m, std::span<const float> query, uint32_t metric,
                DistanceTable* out);

// Sum over chunks of the table entry for each code; a code at or past its
// chunk's count adds the largest finite float; codes past the table's
// chunks are ignored. An empty row is 0. The sum runs in eight lanes (chunk
// j into lane j mod 8) reduced as ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)), then
// the chunks past the last multiple of eight in order: a dependency chain
// of one add per chunk would cost more than all the lookups.
float PqDistance(const DistanceTable& t, std::span<const uint8_t> codes);

}  // namespace tarn::diskann

#endif  // TARN_CORE_DISKANN_PQ_H_
