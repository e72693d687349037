// Posting lists of the full-text index and the BM25 arithmetic over them.
//
// A list holds (sequence number, term frequency) ascending by number, cut
// into blocks of kBlock postings. Each block, and the list as a whole, keeps
// an upper bound of what its postings can score: the (tf, length) pairs that
// no other posting of the set beats on both counts (tf at least as high and
// the document no longer). A term's BM25 part grows with tf and falls with
// length, so the best of those pairs bounds every posting whatever the
// collection's mean length and the term's idf at query time. A frontier that
// would grow past its size merges two neighbours into one pair that beats
// both: the bound stays true, only looser. Removed documents keep their
// postings (and their share of the bounds) until the index purges them.
#ifndef TARN_CORE_TEXT_POSTINGS_H_
#define TARN_CORE_TEXT_POSTINGS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::text {

struct Posting {
  uint32_t seq;
  uint32_t tf;
};

// One term's BM25 part (k1 = 1.2, b = 0.75), written out so that every sum
// rounds as the ranking formula does: norm = (0.75 * dl / avgdl + 0.25) *
// 1.2, part = idf * (tf * 2.2 / (norm + tf)).
inline double Bm25Norm(uint32_t len, double avgdl) { return (0.75 * len / avgdl + 0.25) * 1.2; }
inline double Bm25Part(double idf, double norm, uint32_t tf) {
  const double f = tf;
  return idf * (f * 2.2 / (norm + f));
}

// An upper bound of Bm25Part for one query: the same quantity with one
// division instead of two, idf * 2.2 * tf / (tf + 0.9 * dl / avgdl + 0.3),
// within a few units in the last place of the exact part.
class PartBound {
 public:
  PartBound(double idf, double avgdl) : idf22_(idf * 2.2), per_len_(0.9 / avgdl) {}
  double operator()(uint32_t tf, uint32_t len) const {
    const double f = tf;
    return idf22_ * f / (f + (per_len_ * len + 0.3));
  }

 private:
  double idf22_;
  double per_len_;
};

// Bounds are compared with a margin far above the few units in the last
// place by which they, or sums taken in other orders, may differ from an
// exact score (tf in the billions included).
inline constexpr double kBoundMargin = 1.0 + 1e-9;

class Frontier {
 public:
  static constexpr int kSize = 8;

  bool empty() const { return size_ == 0; }
  void Clear() { size_ = 0; }
  void Add(uint32_t tf, uint32_t len);
  // The largest bound of the pairs (0 when empty).
  double Max(const PartBound& part) const {
    double best = 0.0;
    for (uint32_t i = 0; i < size_; ++i) best = std::max(best, part(tf_[i], len_[i]));
    return best;
  }

 private:
  // By tf descending, hence by length descending.
  uint32_t tf_[kSize];
  uint32_t len_[kSize];
  uint32_t size_ = 0;
};

struct PostingBlock {
  uint32_t last_seq;
  Frontier bound;
};

class PostingList {
 public:
  static constexpr size_t kBlock = 128;

  size_t size() const { return postings_.size(); }
  size_t blocks() const { return blocks_.size(); }
  bool empty() const { return postings_.empty(); }
  const Posting* data() const { return postings_.data(); }
  const std::vector<Posting>& postings() const { return postings_; }
  const PostingBlock& block(size_t b) const { return blocks_[b]; }
  const Frontier& bound() const { return bound_; }

  // REQUIRES: `seq` above every number in the list; `len` is the
  // document's length.
  void Append(uint32_t seq, uint32_t tf, uint32_t len) {
    if (postings_.size() % kBlock == 0) blocks_.push_back(PostingBlock{seq, {}});
    postings_.push_back(Posting{seq, tf});
    PostingBlock& b = blocks_.back();
    b.last_seq = seq;
    b.bound.Add(tf, len);
    bound_.Add(tf, len);
  }
  void Reserve(size_t n) {
    postings_.reserve(n);
    blocks_.reserve((n + kBlock - 1) / kBlock);
  }
  // Frees everything.
  void Clear();
  // Keeps the postings whose number `renumber` maps (anything but
  // 0xFFFFFFFF), under their new numbers, and recomputes the bounds.
  // REQUIRES: `renumber` keeps the order; `len[new seq]` is the length.
  void Renumber(const std::vector<uint32_t>& renumber, const std::vector<uint32_t>& len);

 private:
  std::vector<Posting> postings_;
  std::vector<PostingBlock> blocks_;  // postings [b * kBlock, (b + 1) * kBlock)
  Frontier bound_;
};

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_POSTINGS_H_
