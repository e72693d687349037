// The process-wide Chinese word segmenter behind the "jieba" tokenizers and
// the dictionary directory that replaced its built-in dictionary.
//
// Locks: the segmenter sits behind a reader-writer lock (shared while
// cutting, exclusive while replacing it); the directory string has its own
// mutex. Both are leaf locks: nothing else is taken while either is held.
#ifndef TARN_CORE_TEXT_JIEBA_H_
#define TARN_CORE_TEXT_JIEBA_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/text/segmenter.h"

namespace tarn::text {

// Loads {path}/dict.txt and, on success, makes it the dictionary of every
// later segmentation in the process and remembers `path`. On failure the
// segmenter and the remembered directory stay as they were. Errors are those
// of ReadDictFile and ParseDictText.
Status SetDefaultJiebaDictDir(const std::string& path);
// The directory of the last successful SetDefaultJiebaDictDir, or nullopt
// while the built-in dictionary is in use.
std::optional<std::string> GetDefaultJiebaDictDir();
// Appends the segments of `text` to *out (views into `text`), building the
// segmenter from the built-in dictionary on first use.
void JiebaCut(std::string_view text, std::vector<std::string_view>* out);

// The state behind the functions above; tests make their own instances.
class SegmenterSlot {
 public:
  using Factory = std::function<std::unique_ptr<Segmenter>()>;
  // `make_default` builds the segmenter used until the first replacement;
  // it runs at most once, on first use.
  explicit SegmenterSlot(Factory make_default) : make_default_(std::move(make_default)) {}

  void Cut(std::string_view text, std::vector<std::string_view>* out);
  Status LoadDir(const std::string& path);
  std::optional<std::string> dir() const;

 private:
  Factory make_default_;
  std::shared_mutex mu_;
  std::unique_ptr<Segmenter> segmenter_;  // guarded by mu_; null until first use
  mutable std::mutex dir_mu_;
  std::optional<std::string> dir_;  // guarded by dir_mu_
};

// The segmenter of the built-in dictionary; one without words if the
// embedded copy cannot be unpacked.
std::unique_ptr<Segmenter> BuildBuiltinSegmenter();

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_JIEBA_H_
