// Open-addressing hash index from document id to the first document with
// that id. Slots hold the id's hash and a pointer to the document, so a probe
// touches the document only when the hashes agree; linear probing with
// backward-shift deletion keeps it free of tombstones. 16 bytes a slot.
#ifndef TARN_CORE_ENGINE_ID_INDEX_H_
#define TARN_CORE_ENGINE_ID_INDEX_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/model/types.h"

namespace tarn {

class IdIndex {
 public:
  static uint64_t Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

  const Doc* Find(std::string_view id) const {
    if (slots_.empty()) return nullptr;
    const uint64_t h = Hash(id);
    for (size_t i = Home(h);; i = Next(i)) {
      const Slot& s = slots_[i];
      if (s.doc == nullptr) return nullptr;
      if (s.hash == h && s.doc->id == id) return s.doc;
    }
  }
  Doc* Find(std::string_view id) {
    return const_cast<Doc*>(static_cast<const IdIndex*>(this)->Find(id));
  }

  // Adds the document unless its id is present (the first document wins).
  void InsertIfAbsent(Doc* doc) {
    if ((size_ + 1) * 10 > slots_.size() * 7) Grow();
    const uint64_t h = Hash(doc->id);
    size_t i = Home(h);
    for (;; i = Next(i)) {
      Slot& s = slots_[i];
      if (s.doc == nullptr) break;
      if (s.hash == h && s.doc->id == doc->id) return;
    }
    slots_[i] = Slot{h, doc};
    ++size_;
  }

  void Erase(std::string_view id);
  void Reserve(size_t n);
  void Clear() {
    slots_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    Doc* doc = nullptr;  // nullptr: empty
  };
  void Grow() { Reserve(size_ + 1 > 8 ? (size_ + 1) * 2 : 16); }
  // Any table size works: the home slot scales the hash instead of masking it,
  // so the table is sized to the load factor rather than to a power of two.
  size_t Home(uint64_t h) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  }
  size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_ID_INDEX_H_
