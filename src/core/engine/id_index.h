// Open-addressing hash index from document id to the slot of the first
// document with that id. Entries hold 32 bits of the id's hash and the slot,
// so a probe reads a document's id only when those agree; linear probing
// with backward-shift deletion keeps it free of tombstones. 8 bytes an entry.
// The ids themselves stay with the documents: every call that compares ids
// takes `id_of`, a function from slot to id.
#ifndef TARN_CORE_ENGINE_ID_INDEX_H_
#define TARN_CORE_ENGINE_ID_INDEX_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/huge_pages.h"
#include "core/engine/vector_column.h"

namespace tarn {

class IdIndex {
 public:
  // The high half of the string hash: it also places the entry, so growing
  // and deleting need no id.
  static uint32_t Hash(std::string_view id) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(id) >> 32);
  }

  template <class IdOf>
  Slot Find(std::string_view id, const IdOf& id_of) const {
    if (entries_.empty()) return kNoSlot;
    const uint32_t h = Hash(id);
    for (size_t i = Home(h);; i = Next(i)) {
      const Entry& e = entries_[i];
      if (e.slot == kNoSlot) return kNoSlot;
      if (e.hash == h && id_of(e.slot) == id) return e.slot;
    }
  }

  // Adds the slot unless its id is present (the first document wins).
  template <class IdOf>
  void InsertIfAbsent(Slot slot, const IdOf& id_of) {
    if ((size_ + 1) * 10 > entries_.size() * 7) Grow();
    const std::string_view id = id_of(slot);
    const uint32_t h = Hash(id);
    size_t i = Home(h);
    for (;; i = Next(i)) {
      Entry& e = entries_[i];
      if (e.slot == kNoSlot) break;
      if (e.hash == h && id_of(e.slot) == id) return;
    }
    entries_[i] = Entry{h, slot};
    ++size_;
  }

  // Points the id's entry at another slot. REQUIRES: the id is present.
  template <class IdOf>
  void Repoint(std::string_view id, Slot slot, const IdOf& id_of) {
    const uint32_t h = Hash(id);
    for (size_t i = Home(h);; i = Next(i)) {
      Entry& e = entries_[i];
      if (e.hash == h && id_of(e.slot) == id) {
        e.slot = slot;
        return;
      }
    }
  }

  template <class IdOf>
  void Erase(std::string_view id, const IdOf& id_of) {
    if (entries_.empty()) return;
    const uint32_t h = Hash(id);
    size_t i = Home(h);
    for (;; i = Next(i)) {
      if (entries_[i].slot == kNoSlot) return;
      if (entries_[i].hash == h && id_of(entries_[i].slot) == id) break;
    }
    EraseAt(i);
  }

  void Reserve(size_t n);
  // Rebuilds the table at the load factor it grows at, when it is well
  // above (after a bulk load grew it in steps).
  void ShrinkToFit();
  void Clear() {
    entries_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }

 private:
  struct Entry {
    uint32_t hash = 0;
    Slot slot = kNoSlot;  // kNoSlot: empty
  };
  void Grow() { Reserve(size_ + 1 > 8 ? (size_ + 1) * 3 / 2 : 16); }
  void EraseAt(size_t i);
  // Moves every entry into a table of `entries` slots.
  void Rehash(size_t entries);
  // Table entries for n ids at the load factor the table keeps (0.7).
  static size_t EntriesFor(size_t n) { return std::max<size_t>(n * 10 / 7 + 1, 16); }
  // Any table size works: the home entry scales the hash instead of masking
  // it, so the table is sized to the load factor rather than to a power of two.
  size_t Home(uint32_t h) const {
    return static_cast<size_t>((uint64_t{h} * entries_.size()) >> 32);
  }
  size_t Next(size_t i) const { return i + 1 == entries_.size() ? 0 : i + 1; }

  // The first random read of every lookup: on huge pages from 8 MiB up.
  std::vector<Entry, HugePageAllocator<Entry, 8>> entries_;
  size_t size_ = 0;
};

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_ID_INDEX_H_
