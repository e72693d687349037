// Distinct strings, each with a dense integer, so that the structures
// naming them (graph lists, postings, field rows) are flat integer arrays.
// Released numbers are given out again before new ones.
#ifndef TARN_CORE_BASE_INTERNER_H_
#define TARN_CORE_BASE_INTERNER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn {

class Interner {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  Interner() = default;
  Interner(const Interner& o);
  Interner& operator=(const Interner& o);
  Interner(Interner&&) = default;
  Interner& operator=(Interner&&) = default;

  uint32_t Intern(std::string_view name);
  // kNone when absent.
  uint32_t Find(std::string_view name) const;
  // REQUIRES: `i` was given out and not released.
  const std::string& name(uint32_t i) const { return names_[i]; }
  // Forgets the name of `i` and keeps the number for the next Intern.
  // REQUIRES: `i` was given out and not released.
  void Release(uint32_t i);
  // Numbers given out so far, released ones included.
  size_t size() const { return names_.size(); }
  // Names currently held.
  size_t live() const { return index_.size(); }
  void Reserve(size_t n) { index_.reserve(n); }

 private:
  // A deque never moves its elements, so the views in index_ stay valid
  // (short strings live inside the element itself).
  std::deque<std::string> names_;
  std::unordered_map<std::string_view, uint32_t> index_;
  std::vector<uint32_t> free_;
};

}  // namespace tarn

#endif  // TARN_CORE_BASE_INTERNER_H_
