#include "core/text/postings.h"

namespace tarn::text {

void Frontier::Add(uint32_t tf, uint32_t len) {
  // The pairs with a tf at least as high are a prefix, and the last of them
  // is the shortest: the new pair adds nothing when that one is no longer.
  uint32_t i = size_;
  while (i > 0 && tf_[i - 1] < tf) --i;
  if (i > 0 && len_[i - 1] <= len) return;
  uint32_t t[kSize + 1], l[kSize + 1];
  uint32_t n = 0;
  bool placed = false;
  for (i = 0; i < size_; ++i) {
    if (tf_[i] <= tf && len_[i] >= len) continue;
    if (!placed && tf_[i] < tf) {
      t[n] = tf;
      l[n++] = len;
      placed = true;
    }
    t[n] = tf_[i];
    l[n++] = len_[i];
  }
  if (!placed) {
    t[n] = tf;
    l[n++] = len;
  }
  if (n > kSize) {
    // Merge the neighbours whose corner (the higher tf with the shorter
    // length) stands least above both: the smallest product of their
    // relative gaps.
    uint32_t at = 0;
    double least = 0.0;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      const double gap = (static_cast<double>(t[i] - t[i + 1]) / t[i]) *
                         (static_cast<double>(l[i] - l[i + 1]) / (static_cast<double>(l[i]) + 1));
      if (i == 0 || gap < least) {
        least = gap;
        at = i;
      }
    }
    l[at] = l[at + 1];
    for (uint32_t i = at + 1; i + 1 < n; ++i) {
      t[i] = t[i + 1];
      l[i] = l[i + 1];
    }
    --n;
  }
  for (uint32_t i = 0; i < n; ++i) {
    tf_[i] = t[i];
    len_[i] = l[i];
  }
  size_ = n;
}

void PostingList::Clear() {
  std::vector<Posting>().swap(postings_);
  std::vector<PostingBlock>().swap(blocks_);
  bound_.Clear();
}

void PostingList::Renumber(const std::vector<uint32_t>& renumber,
                           const std::vector<uint32_t>& len) {
  size_t keep = 0;
  for (const Posting& p : postings_) {
    const uint32_t seq = renumber[p.seq];
    if (seq != 0xFFFFFFFFu) postings_[keep++] = Posting{seq, p.tf};
  }
  postings_.resize(keep);
  blocks_.clear();
  bound_.Clear();
  for (size_t i = 0; i < keep; ++i) {
    const Posting& p = postings_[i];
    if (i % kBlock == 0) blocks_.push_back(PostingBlock{p.seq, {}});
    blocks_.back().last_seq = p.seq;
    blocks_.back().bound.Add(p.tf, len[p.seq]);
    bound_.Add(p.tf, len[p.seq]);
  }
}

}  // namespace tarn::text
