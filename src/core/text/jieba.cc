#include "core/text/jieba.h"

#include <utility>

#include "core/text/dictionary.h"

namespace tarn::text {
namespace {

SegmenterSlot& GlobalSlot() {
  static auto* slot = new SegmenterSlot(BuildBuiltinSegmenter);  // lives until exit
  return *slot;
}

}  // namespace

std::unique_ptr<Segmenter> BuildBuiltinSegmenter() {
  Result<std::string> text = UnpackBuiltinDict();
  std::vector<DictEntry> entries;
  // The embedded copy is checked by the tests; should it ever be damaged,
  // segmentation still works, character by character.
  if (text.ok() && !ParseDictText(text.value(), &entries).ok()) entries.clear();
  return Segmenter::Build(entries);
}

void SegmenterSlot::Cut(std::string_view text, std::vector<std::string_view>* out) {
  {
    std::shared_lock<std::shared_mutex> read(mu_);
    if (segmenter_ != nullptr) {
      segmenter_->Cut(text, out);
      return;
    }
  }
  {
    std::unique_lock<std::shared_mutex> write(mu_);
    if (segmenter_ == nullptr) segmenter_ = make_default_();
  }
  // A replacement may have come in between; either segmenter is current.
  std::shared_lock<std::shared_mutex> read(mu_);
  segmenter_->Cut(text, out);
}

Status SegmenterSlot::LoadDir(const std::string& path) {
  std::string contents;
  TARN_RETURN_IF_ERROR(ReadDictFile(path, &contents));
  std::vector<DictEntry> entries;
  TARN_RETURN_IF_ERROR(ParseDictText(contents, &entries));
  std::unique_ptr<Segmenter> fresh = Segmenter::Build(entries);
  {
    std::lock_guard<std::mutex> lock(dir_mu_);
    dir_ = path;
  }
  std::unique_ptr<Segmenter> old;
  {
    std::unique_lock<std::shared_mutex> write(mu_);
    old = std::exchange(segmenter_, std::move(fresh));
  }
  // `old` is freed here, after the lock: readers need not wait for that.
  return Status::OK();
}

std::optional<std::string> SegmenterSlot::dir() const {
  std::lock_guard<std::mutex> lock(dir_mu_);
  return dir_;
}

Status SetDefaultJiebaDictDir(const std::string& path) { return GlobalSlot().LoadDir(path); }

std::optional<std::string> GetDefaultJiebaDictDir() { return GlobalSlot().dir(); }

void JiebaCut(std::string_view text, std::vector<std::string_view>* out) {
  GlobalSlot().Cut(text, out);
}

}  // namespace tarn::text
