// Inverted index of one scalar field: each distinct value (by its value key)
// maps to the documents holding it. Documents are the engine's dense slots
// (plain uint32 here, so this layer needs nothing of the engine); identifiers
// appear only in the JSON form.
//
// Every document remembers the key it was indexed under, so a removal needs
// no value and touches only that document: two documents sharing an id are
// two entries, and one leaving a key never takes the other with it. Lists
// are unordered (a removal swaps the last entry into the hole); a key whose
// list empties is deleted.
//
// JSON form: {"eq_map": {key: [id, ...]}, "range_enabled": bool}, the ids of a
// key sorted by bytes without duplicates; the reader also takes the
// two-element array [eq_map, range_enabled].
#ifndef TARN_CORE_TEXT_INVERTED_INDEX_H_
#define TARN_CORE_TEXT_INVERTED_INDEX_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/interner.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace tarn::text {

using DocRef = uint32_t;
inline constexpr DocRef kNoDoc = 0xFFFFFFFFu;

// The key of a value: U+0000 "null", U+0001 "true"/"false", U+0002 and the
// number's JSON text (5 and 5.0 differ), U+0003 and the string; arrays and
// objects as their compact JSON text, without prefix.
std::string ValueKey(const json::Value& v);

class InvertedIndex {
 public:
  static constexpr uint32_t kNoKey = Interner::kNone;

  explicit InvertedIndex(bool range_enabled = false) : range_enabled_(range_enabled) {}

  bool range_enabled() const { return range_enabled_; }

  // Indexes the document under the value's key (moving it when it was
  // indexed under another one).
  void Add(DocRef d, const json::Value& v) { AddKey(d, ValueKey(v)); }
  void AddKey(DocRef d, std::string_view key);
  // Takes the document out; nothing when it is not indexed.
  void Remove(DocRef d);

  // The key's handle, or kNoKey when no document holds the value.
  uint32_t Find(const json::Value& v) const { return FindKey(ValueKey(v)); }
  uint32_t FindKey(std::string_view key) const;
  // The documents under a key, in no particular order. REQUIRES: a live handle.
  const std::vector<DocRef>& docs(uint32_t key) const { return lists_[key].docs; }
  // Whether the document is indexed under the key. O(1).
  bool Holds(DocRef d, uint32_t key) const { return d < doc_key_.size() && doc_key_[d] == key; }
  bool indexed(DocRef d) const { return d < doc_key_.size() && doc_key_[d] != kNoKey; }
  size_t key_count() const { return keys_.live(); }

  // The JSON form; `id_of` names a document.
  void Write(json::Writer& w, const std::function<std::string_view(DocRef)>& id_of) const;

 private:
  struct List {
    std::vector<DocRef> docs;
  };

  bool range_enabled_;
  Interner keys_;                  // handle of each key held
  std::vector<List> lists_;        // by handle; freed handles have no documents
  std::vector<uint32_t> doc_key_;  // by document: its handle, or kNoKey
  std::vector<uint32_t> doc_pos_;  // by document: its place in the list
};

// An inverted index as its JSON form holds it: key -> ids.
struct InvertedIndexRecord {
  std::vector<std::pair<std::string, std::vector<std::string>>> eq_map;
  bool range_enabled = false;
};

// Reads one record (object or array form); false with the error in the
// reader ("missing field `eq_map`", "duplicate field `range_enabled`").
bool ReadInvertedIndexRecord(json::Reader& r, InvertedIndexRecord* out);

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_INVERTED_INDEX_H_
