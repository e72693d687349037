/*
 * Maps each distinct string to a dense number and back: a deque holds the strings, a hash map of
 * views into them finds a string's number, and a free list hands released numbers out again before
 * the deque grows.
 */
#include "core/base/interner.h"

namespace tarn {

Interner::Interner(const Interner& o) : names_(o.names_), free_(o.free_) {
  // The copy's views must point into its own strings.
  index_.reserve(o.index_.size());
  for (const auto& [name, i] : o.index_) index_.emplace(names_[i], i);
}

Interner& Interner::operator=(const Interner& o) {
  if (this != &o) *this = Interner(o);
  return *this;
}

uint32_t Interner::Intern(std::string_view name) {
  auto it = index_.find(name);
  if (it != index_.end()) return it->second;
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
    names_[i] = std::string(name);
  } else {
    i = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
  }
  // The key views the stored copy, not `name`, which need not outlive the call.
  index_.emplace(names_[i], i);
  return i;
}

uint32_t Interner::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? kNone : it->second;
}

void Interner::Release(uint32_t i) {
  index_.erase(std::string_view(names_[i]));
  // Swapping with an empty string frees the buffer, while the slot stays so every other number
  // keeps its position.
  std::string().swap(names_[i]);
  free_.push_back(i);
}

}  // namespace tarn
