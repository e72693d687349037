// Dictionary-based Chinese word segmentation in accurate mode, without
// recognition of words missing from the dictionary.
//
// Text is split into blocks. A block is a maximal run of segmentable
// characters: CJK unified ideographs U+4E00..U+9FD5, ASCII letters and
// digits, and + # & . _ % -. Each block is cut along the most probable
// route: among all ways to cover it with dictionary words of non-zero
// frequency (a character that starts no such word stands alone), the one
// maximising the sum of log(freq / total); on a tie the longer first word
// wins. Consecutive single ASCII letters or digits on that route are joined
// into one segment. Outside blocks every character is its own segment,
// except that "\r\n" stays together. Segments cover the text exactly.
#ifndef TARN_CORE_TEXT_SEGMENTER_H_
#define TARN_CORE_TEXT_SEGMENTER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text/dictionary.h"

namespace tarn::text {

class Segmenter {
 public:
  // Builds from dictionary entries; a word listed twice takes its later
  // frequency and tag, while the total is the sum over every entry given.
  static std::unique_ptr<Segmenter> Build(const std::vector<DictEntry>& entries);

  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Appends the segments of `text` to *out, as views into `text`. Safe to
  // call from several threads at once.
  void Cut(std::string_view text, std::vector<std::string_view>* out) const;

  struct WordInfo {
    uint64_t freq;
    std::string tag;
  };
  // The entry of a dictionary word, or nullopt when `word` is not one.
  std::optional<WordInfo> Lookup(std::string_view word) const;
  size_t word_count() const { return word_count_; }
  // Sum of the frequencies of every entry given to Build.
  double total() const { return total_; }

 private:
  static constexpr uint32_t kNoNode = 0xFFFFFFFF;
  static constexpr uint32_t kNoTag = 0xFFFFFFFF;
  static constexpr uint8_t kWord = 1;      // listed in the dictionary
  static constexpr uint8_t kPositive = 2;  // listed with a non-zero frequency
  struct Node {
    uint32_t first_edge = 0;  // children: edges [first_edge, first_edge + edge_count)
    uint32_t edge_count = 0;
    uint32_t tag = kNoTag;  // index into tags_
    uint8_t flags = 0;
  };
  // Scratch space of one Cut call, reused from block to block.
  struct Scratch {
    std::vector<char32_t> chars;
    std::vector<size_t> offsets;  // byte offset of each char, then the end
    std::vector<double> score;    // best route score from each position
    std::vector<uint32_t> next;   // last char of the first word of that route
  };

  struct Edge {
    uint32_t parent;
    char32_t c;
    uint32_t child;
  };

  Segmenter() = default;
  // Tag text -> index into tags_; the views point into the entries.
  using TagIds = std::unordered_map<std::string_view, uint32_t>;
  void SetWord(uint32_t node, const DictEntry& e, TagIds* tag_ids);
  void LinkEdges(const std::vector<Edge>& edges);
  uint32_t Child(uint32_t node, char32_t c) const;
  // Cuts the block held in scratch->chars and scratch->offsets.
  void CutBlock(std::string_view text, Scratch* scratch, std::vector<std::string_view>* out) const;

  // A trie over scalar values. Node 0 is the root; the root's children in
  // the Basic Multilingual Plane are also indexed directly by root_bmp_.
  std::vector<Node> nodes_;
  std::vector<char32_t> edge_char_;  // sorted within each node's range
  std::vector<uint32_t> edge_child_;
  std::vector<uint32_t> root_bmp_;
  std::vector<uint64_t> freq_;
  // log(freq) - log(total) for nodes with a non-zero frequency.
  std::vector<double> weight_;
  std::vector<std::string> tags_;
  size_t word_count_ = 0;
  double total_ = 0;
  double log_total_ = 0;
};

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_SEGMENTER_H_
