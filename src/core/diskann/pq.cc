/*
 * Trains, applies and evaluates the product quantiser. TrainPq splits the dimensions with
 * SplitChunks and trains each chunk on a sample of the vectors with its own ChunkTrainer
 * (farthest-point seeding, then Lloyd rounds) on the worker pool. It concatenates the centroids
 * into pivots, with pivot_begin marking each chunk's start. Encode turns a vector into one byte
 * per chunk, the nearest centroid's index. BuildTable precomputes a query's distance to every
 * centroid, using the transposed copy IndexColumns builds when present. PqDistance then sums one
 * table entry per code byte in a fixed lane order.
 */
#include "core/diskann/pq.h"

#include <algorithm>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/base/worker_pool.h"
#include "core/simd/kernels.h"

namespace tarn::diskann {
namespace {

// The part of `v` chunk j covers, clipped to v's length.
std::span<const float> SubVector(const PqModel& m, uint32_t j, std::span<const float> v) {
  // Example: a chunk starting at 8 with length 4, applied to a 10-float vector, gives components 8
  // and 9. A vector shorter than 8 gives an empty span.
  const size_t begin = m.begin(j);
  if (begin >= v.size()) return {};
  return v.subspan(begin, std::min<size_t>(m.length(j), v.size() - begin));
}

// One chunk's training: its sub-vectors (views into the caller's vectors)
// and the centroids, each `len` floats.
class ChunkTrainer {
 public:
  ChunkTrainer(std::vector<std::span<const float>> subs, uint32_t len)
      : subs_(std::move(subs)), len_(len) {}

  // K centroids, len floats each, back to back; *count receives K.
  std::vector<float> Train(uint32_t* count) {
    // There are never more centroids than samples. With no samples the count is 0 and no centroids
    // are returned, which is the empty-file case Validate accepts.
    const size_t k = std::min<size_t>(subs_.size(), kMaxCentroids);
    *count = static_cast<uint32_t>(k);
    centroids_.assign(k * len_, 0.0f);
    dist_.resize(k);
    if (k == 0) return {};
    Seed(k);
    for (uint32_t round = 0; round < kLloydRounds; ++round) LloydRound(k);
    return std::move(centroids_);
  }

 private:
  // Squared distances from sub-vector i to the first k centroids, over
  // the sub-vector's length (a centroid is never shorter).
  void Distances(size_t i, size_t k) {
    simd::SquaredL2F32Rows(subs_[i].data(), centroids_.data(), len_, subs_[i].size(), k,
                           dist_.data());
  }

  // A short sub-vector is padded with zeros, so every centroid is len_ floats.
  void SetCentroid(size_t c, std::span<const float> sub) {
    float* out = centroids_.data() + c * len_;
    std::copy(sub.begin(), sub.end(), out);
    std::fill(out + sub.size(), out + len_, 0.0f);
  }

  // Farthest-point seeding from sub-vector 0; the later sub-vector wins a
  // tie, and one already chosen may be chosen again.
  void Seed(size_t k) {
    // nearest[i] is sub-vector i's distance to the closest centroid chosen so far. Each round only
    // compares against the centroid chosen last.
    SetCentroid(0, subs_[0]);
    std::vector<float> nearest(subs_.size(), std::numeric_limits<float>::infinity());
    for (size_t chosen = 1; chosen < k; ++chosen) {
      const float* c = centroids_.data() + (chosen - 1) * len_;
      size_t best = 0;
      float best_d = 0.0f;
      for (size_t i = 0; i < subs_.size(); ++i) {
        const float d = simd::SquaredL2F32(subs_[i].data(), c, subs_[i].size());
        if (d < nearest[i]) nearest[i] = d;
        // The negated test picks i whenever its distance is at least the best so far, so ties go
        // to the later index. With nearest {0, 4, 4}, index 2 is chosen.
        if (i == 0 || !(best_d > nearest[i])) {
          best = i;
          best_d = nearest[i];
        }
      }
      SetCentroid(chosen, subs_[best]);
    }
  }

  // Each sub-vector joins its nearest centroid, with a strict < so ties go to the lower index, and
  // each centroid with members moves to their mean.
  void LloydRound(size_t k) {
    std::vector<float> sums(k * len_, 0.0f);
    std::vector<uint32_t> members(k, 0);
    for (size_t i = 0; i < subs_.size(); ++i) {
      Distances(i, k);
      size_t best = 0;
      for (size_t c = 1; c < k; ++c) {
        if (dist_[c] < dist_[best]) best = c;
      }
      float* sum = sums.data() + best * len_;
      // Only the sub-vector's own length is summed, while the mean still divides by every member.
      for (size_t d = 0; d < subs_[i].size(); ++d) sum[d] += subs_[i][d];
      ++members[best];
    }
    for (size_t c = 0; c < k; ++c) {
      if (members[c] == 0) continue;  // keeps its value
      const float count = static_cast<float>(members[c]);
      for (size_t d = 0; d < len_; ++d) centroids_[c * len_ + d] = sums[c * len_ + d] / count;
    }
  }

  std::vector<std::span<const float>> subs_;
  uint32_t len_;
  std::vector<float> centroids_;
  std::vector<float> dist_;
};

}  // namespace

// Example: dim 10, requested 4 gives 4 chunks of length 2, with the last 10 - 3 * 2 = 4. dim 0
// gives one chunk of length 0. Every argument is raised to at least 1.
PqModel SplitChunks(uint32_t dim, uint32_t requested, uint32_t cap) {
  PqModel m;
  m.dim = dim;
  m.chunks = std::min(
      {std::max<uint32_t>(requested, 1), std::max<uint32_t>(dim, 1), std::max<uint32_t>(cap, 1)});
  m.chunk_length = dim / m.chunks;
  m.last_chunk_length = dim - (m.chunks - 1) * m.chunk_length;
  return m;
}

PqModel TrainPq(std::span<const std::span<const float>> vectors, uint32_t dim,
                uint32_t requested_chunks, uint32_t cap) {
  PqModel m = SplitChunks(dim, requested_chunks, cap);
  const size_t n = vectors.size();
  // Every step-th vector is used. Integer division can keep more than the limit: n = 2.5 times the
  // limit gives step 2 and 1.25 times the limit samples.
  const size_t step = n <= kMaxTrainingSample ? 1 : n / kMaxTrainingSample;
  std::vector<std::vector<float>> trained(m.chunks);
  m.counts.resize(m.chunks);
  // Each chunk is one task with its own state, so the model is the same
  // whichever threads run the tasks.
  WorkerPool::Instance().ParallelFor(m.chunks, [&](size_t j) {
    // Task j writes only trained[j] and m.counts[j] and reads m's chunk split, so the tasks need
    // no lock.
    std::vector<std::span<const float>> subs;
    subs.reserve((n + step - 1) / step);
    for (size_t i = 0; i < n; i += step) {
      subs.push_back(SubVector(m, static_cast<uint32_t>(j), vectors[i]));
    }
    ChunkTrainer trainer(std::move(subs), m.length(static_cast<uint32_t>(j)));
    trained[j] = trainer.Train(&m.counts[j]);
  });
  // pivot_begin[j] is the float offset of chunk j's first centroid, with one extra entry at the
  // end.
  m.pivot_begin.assign(1, 0);
  for (uint32_t j = 0; j < m.chunks; ++j) {
    m.pivots.insert(m.pivots.end(), trained[j].begin(), trained[j].end());
    m.pivot_begin.push_back(m.pivots.size());
  }
  return m;
}

void Encode(const PqModel& m, std::span<const float> v, uint8_t* out) {
  // Large enough because training never makes more than kMaxCentroids centroids per chunk.
  float dist[kMaxCentroids];
  for (uint32_t j = 0; j < m.chunks; ++j) {
    std::span<const float> sub = SubVector(m, j, v);
    const uint32_t k = m.counts[j];
    out[j] = 0;
    // A chunk the vector does not reach, or one with no centroids, keeps code 0.
    if (sub.empty() || k == 0) continue;
    simd::SquaredL2F32Rows(sub.data(), m.centroid(j, 0), m.length(j), sub.size(), k, dist);
    uint32_t best = 0;
    for (uint32_t c = 1; c < k; ++c) {
      if (dist[c] < dist[best]) best = c;
    }
    out[j] = static_cast<uint8_t>(best);
  }
}

void BuildTable(const PqModel& m, std::span<const float> query, uint32_t metric,
                DistanceTable* out) {
  // Metrics 2 and 3 are scored by negated inner product, so a smaller value is closer there just
  // as for squared L2.
  const bool inner = metric == 2 || metric == 3;
  out->begin.assign(1, 0);
  out->counts.assign(m.counts.begin(), m.counts.end());
  // begin holds prefix sums of the counts: counts {256, 256, 100} give {0, 256, 512, 612}.
  for (uint32_t k : m.counts) out->begin.push_back(out->begin.back() + k);
  out->values.resize(out->begin.back());
  // The column path is taken only when IndexColumns has built an index for this model's chunk
  // count.
  const bool by_column = m.column_begin.size() == size_t{m.chunks} + 1;
  for (uint32_t j = 0; j < m.chunks; ++j) {
    std::span<const float> sub = SubVector(m, j, query);
    float* row = out->values.data() + out->begin[j];
    const float* c = m.centroid(j, 0);
    if (by_column && m.length(j) < kColumnChunkLimit) {
      // Each entry summed from zero in component order, as the kernels do
      // below eight components, for all centroids at once.
      const uint32_t count = m.counts[j];
      const float* col = m.columns.data() + m.column_begin[j];
      std::fill_n(row, count, 0.0f);
      for (size_t d = 0; d < sub.size(); ++d, col += count) {
        const float q = sub[d];
        if (inner) {
          for (uint32_t k = 0; k < count; ++k) row[k] += q * col[k];
        } else {
          for (uint32_t k = 0; k < count; ++k) {
            const float diff = q - col[k];
            row[k] += diff * diff;
          }
        }
      }
      if (inner) {
        for (uint32_t k = 0; k < count; ++k) row[k] = -row[k];
      }
    } else if (inner) {
      simd::DotF32Rows(sub.data(), c, m.length(j), sub.size(), m.counts[j], row);
      for (uint32_t k = 0; k < m.counts[j]; ++k) row[k] = -row[k];
    } else {
      simd::SquaredL2F32Rows(sub.data(), c, m.length(j), sub.size(), m.counts[j], row);
    }
  }
  // Each chunk gets a full row of kMaxCentroids, filled with float max past its count, so
  // PqDistance can index by code byte without a bound check.
  out->wide.assign(size_t{m.chunks} * kMaxCentroids, std::numeric_limits<float>::max());
  for (uint32_t j = 0; j < m.chunks; ++j) {
    const uint32_t k = std::min(m.counts[j], kMaxCentroids);
    std::copy_n(out->values.data() + out->begin[j], k,
                out->wide.data() + size_t{j} * kMaxCentroids);
  }
}

namespace {

template <class Entry>
float LaneSum(size_t chunks, Entry entry) {
  // Chunk j is added into lane j mod 8, the lanes are combined in a fixed tree, and the leftover
  // chunks are added in order. With 10 chunks, 0 to 7 go to lanes and 8 and 9 are added after.
  float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t j = 0;
  for (; j + 8 <= chunks; j += 8) {
    for (size_t k = 0; k < 8; ++k) l[k] += entry(j + k);
  }
  float sum = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
  for (; j < chunks; ++j) sum += entry(j);
  return sum;
}

#if defined(__x86_64__)
// LaneSum over the widened rows, eight chunks per gather; the same lanes
// in the same order, so the same bits.
__attribute__((target("avx2"))) float WideSumAvx2(const float* w, const uint8_t* c, size_t chunks) {
  constexpr int kRow = static_cast<int>(kMaxCentroids);
  __m256 acc = _mm256_setzero_ps();
  // The lanes start at the rows of eight consecutive chunks. Adding a code byte to a row start
  // gives that chunk's table entry.
  __m256i base =
      _mm256_setr_epi32(0, kRow, 2 * kRow, 3 * kRow, 4 * kRow, 5 * kRow, 6 * kRow, 7 * kRow);
  const __m256i step = _mm256_set1_epi32(8 * kRow);
  size_t j = 0;
  for (; j + 8 <= chunks; j += 8) {
    // Loads the next eight code bytes, which are widened to 32-bit indices below.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j));
    const __m256i idx = _mm256_add_epi32(_mm256_cvtepu8_epi32(bytes), base);
    acc = _mm256_add_ps(acc, _mm256_i32gather_ps(w, idx, 4));
    // Moves every lane eight rows on, to the next eight chunks.
    base = _mm256_add_epi32(base, step);
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  float sum = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
  // The leftover chunks are added in the same order LaneSum uses.
  for (; j < chunks; ++j) sum += w[j * kMaxCentroids + c[j]];
  return sum;
}
#endif

}  // namespace

// For each chunk shorter than kColumnChunkLimit, stores component d of all its centroids next to
// each other. A chunk of length 2 with 3 centroids gives c0[0], c1[0], c2[0], c0[1], c1[1], c2[1].
// Longer chunks get no columns, and their column_begin entry repeats the previous offset.
void IndexColumns(PqModel* m) {
  m->columns.clear();
  m->column_begin.assign(1, 0);
  for (uint32_t j = 0; j < m->chunks; ++j) {
    const uint32_t len = m->length(j), count = m->counts[j];
    if (len < kColumnChunkLimit) {
      for (uint32_t d = 0; d < len; ++d) {
        for (uint32_t k = 0; k < count; ++k) m->columns.push_back(m->centroid(j, k)[d]);
      }
    }
    m->column_begin.push_back(m->columns.size());
  }
}

float PqDistance(const DistanceTable& t, std::span<const uint8_t> codes) {
  // Only chunks present in both the codes and the table are summed.
  const size_t chunks = std::min(codes.size(), t.counts.size());
  const uint8_t* c = codes.data();
  // The padded table is used only when it covers every chunk.
  if (t.wide.size() == t.counts.size() * kMaxCentroids) {
    const float* w = t.wide.data();
#if defined(__x86_64__)
    if (simd::HasAvx2()) return WideSumAvx2(w, c, chunks);
#endif
    return LaneSum(chunks, [&](size_t j) { return w[j * kMaxCentroids + c[j]]; });
  }
  // Without the padded table each byte is bounds-checked, and a code at or past its chunk's count
  // scores float max.
  return LaneSum(chunks, [&](size_t j) {
    return c[j] < t.counts[j] ? t.values[t.begin[j] + c[j]] : std::numeric_limits<float>::max();
  });
}

}  // namespace tarn::diskann
