#include "core/diskann/pq.h"

#include <algorithm>
#include <limits>

#include "core/base/worker_pool.h"
#include "core/simd/kernels.h"

namespace tarn::diskann {
namespace {

// The part of `v` chunk j covers, clipped to v's length.
std::span<const float> SubVector(const PqModel& m, uint32_t j, std::span<const float> v) {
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

  void SetCentroid(size_t c, std::span<const float> sub) {
    float* out = centroids_.data() + c * len_;
    std::copy(sub.begin(), sub.end(), out);
    std::fill(out + sub.size(), out + len_, 0.0f);
  }

  // Farthest-point seeding from sub-vector 0; the later sub-vector wins a
  // tie, and one already chosen may be chosen again.
  void Seed(size_t k) {
    SetCentroid(0, subs_[0]);
    std::vector<float> nearest(subs_.size(), std::numeric_limits<float>::infinity());
    for (size_t chosen = 1; chosen < k; ++chosen) {
      const float* c = centroids_.data() + (chosen - 1) * len_;
      size_t best = 0;
      float best_d = 0.0f;
      for (size_t i = 0; i < subs_.size(); ++i) {
        const float d = simd::SquaredL2F32(subs_[i].data(), c, subs_[i].size());
        if (d < nearest[i]) nearest[i] = d;
        if (i == 0 || !(best_d > nearest[i])) {
          best = i;
          best_d = nearest[i];
        }
      }
      SetCentroid(chosen, subs_[best]);
    }
  }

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
  const size_t step = n <= kMaxTrainingSample ? 1 : n / kMaxTrainingSample;
  std::vector<std::vector<float>> trained(m.chunks);
  m.counts.resize(m.chunks);
  // Each chunk is one task with its own state, so the model is the same
  // whichever threads run the tasks.
  WorkerPool::Instance().ParallelFor(m.chunks, [&](size_t j) {
    std::vector<std::span<const float>> subs;
    subs.reserve((n + step - 1) / step);
    for (size_t i = 0; i < n; i += step) {
      subs.push_back(SubVector(m, static_cast<uint32_t>(j), vectors[i]));
    }
    ChunkTrainer trainer(std::move(subs), m.length(static_cast<uint32_t>(j)));
    trained[j] = trainer.Train(&m.counts[j]);
  });
  m.pivot_begin.assign(1, 0);
  for (uint32_t j = 0; j < m.chunks; ++j) {
    m.pivots.insert(m.pivots.end(), trained[j].begin(), trained[j].end());
    m.pivot_begin.push_back(m.pivots.size());
  }
  return m;
}

void Encode(const PqModel& m, std::span<const float> v, uint8_t* out) {
  float dist[kMaxCentroids];
  for (uint32_t j = 0; j < m.chunks; ++j) {
    std::span<const float> sub = SubVector(m, j, v);
    const uint32_t k = m.counts[j];
    out[j] = 0;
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
  const bool inner = metric == 2 || metric == 3;
  out->begin.assign(1, 0);
  out->counts.assign(m.counts.begin(), m.counts.end());
  for (uint32_t k : m.counts) out->begin.push_back(out->begin.back() + k);
  out->values.resize(out->begin.back());
  for (uint32_t j = 0; j < m.chunks; ++j) {
    std::span<const float> sub = SubVector(m, j, query);
    float* row = out->values.data() + out->begin[j];
    const float* c = m.centroid(j, 0);
    if (inner) {
      simd::DotF32Rows(sub.data(), c, m.length(j), sub.size(), m.counts[j], row);
      for (uint32_t k = 0; k < m.counts[j]; ++k) row[k] = -row[k];
    } else {
      simd::SquaredL2F32Rows(sub.data(), c, m.length(j), sub.size(), m.counts[j], row);
    }
  }
}

float PqDistance(const DistanceTable& t, std::span<const uint8_t> codes) {
  const size_t chunks = std::min(codes.size(), t.counts.size());
  float sum = 0.0f;
  for (size_t j = 0; j < chunks; ++j) {
    const uint8_t code = codes[j];
    sum += code < t.counts[j] ? t.values[t.begin[j] + code] : std::numeric_limits<float>::max();
  }
  return sum;
}

}  // namespace tarn::diskann
