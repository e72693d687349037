/*
 * Keys each value by a type tag and its text. For every document it keeps the one handle it is
 * filed under and its place in that handle's list, so AddKey, Remove and Holds need only the
 * document. Write emits each live key with its ids sorted and without repeats.
 * ReadInvertedIndexRecord parses that object form, or the two-element array form, into a plain
 * record rather than an index.
 */
#include "core/text/inverted_index.h"

#include <algorithm>

namespace tarn::text {

std::string ValueKey(const json::Value& v) {
  using Type = json::Value::Type;
  switch (v.type()) {
    case Type::kNull:
      // The length is given because the literal starts with a NUL; built from the pointer alone,
      // the string would stop there.
      return std::string("\0null", 5);
    case Type::kBool:
      return v.as_bool() ? std::string("\1true") : std::string("\1false");
    // Appending to a tag (not "tag" + number) also keeps g++ 12's -O3
    // -Wrestrict false positive on operator+ away.
    case Type::kUInt: {
      // Unsigned and signed integers share this tag, so 5 held as either type gives the same key.
      std::string key("\2");
      key += std::to_string(v.as_uint());
      return key;
    }
    case Type::kInt: {
      std::string key("\2");
      key += std::to_string(v.as_int());
      return key;
    }
    case Type::kDouble: {
      std::string key("\2");
      json::AppendDouble(&key, v.as_double());
      return key;
    }
    case Type::kString: {
      std::string_view text = v.as_string();
      std::string key;
      key.reserve(text.size() + 1);
      key += '\3';
      key += text;
      return key;
    }
    default:
      return json::ToCompact(v);
  }
}

void InvertedIndex::AddKey(DocRef d, std::string_view key) {
  if (d >= doc_key_.size()) {
    doc_key_.resize(static_cast<size_t>(d) + 1, kNoKey);
    doc_pos_.resize(static_cast<size_t>(d) + 1, 0);
  }
  uint32_t handle = keys_.Find(key);
  if (handle != kNoKey) {
    // Already filed under this key: nothing to do, and no second entry is made.
    if (doc_key_[d] == handle) return;
  } else {
    handle = keys_.Intern(key);
    // A released handle may be interned again; its list then already exists, empty.
    if (handle >= lists_.size()) lists_.resize(static_cast<size_t>(handle) + 1);
  }
  // Takes the document off its old key first. The new handle is already interned, so releasing the
  // old one cannot touch it.
  Remove(d);
  std::vector<DocRef>& docs = lists_[handle].docs;
  doc_key_[d] = handle;
  doc_pos_[d] = static_cast<uint32_t>(docs.size());
  docs.push_back(d);
}

void InvertedIndex::Remove(DocRef d) {
  if (!indexed(d)) return;
  const uint32_t handle = doc_key_[d];
  List& list = lists_[handle];
  const uint32_t pos = doc_pos_[d];
  const DocRef last = list.docs.back();
  // Swaps in the last entry: with docs [4, 7, 9], removing 4 moves 9 to place 0 and gives [9, 7].
  // When d is itself last, it overwrites its own slot before the pop.
  list.docs[pos] = last;
  doc_pos_[last] = pos;
  list.docs.pop_back();
  doc_key_[d] = kNoKey;
  if (list.docs.empty()) {
    keys_.Release(handle);
    // Frees the list's storage; the handle can be reused by a later key.
    std::vector<DocRef>().swap(list.docs);
  }
}

uint32_t InvertedIndex::FindKey(std::string_view key) const { return keys_.Find(key); }

void InvertedIndex::Write(json::Writer& w,
                          const std::function<std::string_view(DocRef)>& id_of) const {
  w.BeginObject();
  w.Key("eq_map");
  w.BeginObject();
  std::vector<std::string_view> ids;
  for (uint32_t handle = 0; handle < lists_.size(); ++handle) {
    const List& list = lists_[handle];
    // Released handles have empty lists and are skipped.
    if (list.docs.empty()) continue;
    ids.clear();
    for (DocRef d : list.docs) ids.push_back(id_of(d));
    std::sort(ids.begin(), ids.end());
    // Two documents may share an id, so it is written once.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    w.Key(keys_.name(handle));
    w.BeginArray();
    for (std::string_view id : ids) w.String(id);
    w.EndArray();
  }
  w.EndObject();
  w.Key("range_enabled");
  w.Bool(range_enabled_);
  w.EndObject();
}

namespace {

bool ReadEqMap(json::Reader& r, InvertedIndexRecord* out) {
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextKey(&key)) {
    std::vector<std::string> ids;
    if (!r.BeginArray()) return false;
    while (r.NextElement()) {
      std::string id;
      if (!r.ReadString(&id)) return false;
      ids.push_back(std::move(id));
    }
    // Keys are kept in read order; a key repeated in the object gives two entries.
    out->eq_map.emplace_back(std::move(key), std::move(ids));
  }
  return r.ok();
}

}  // namespace

bool ReadInvertedIndexRecord(json::Reader& r, InvertedIndexRecord* out) {
  if (r.Peek() == json::Reader::Token::kArray) {
    r.BeginArray();
    int n = 0;
    while (r.NextElement()) {
      if (n == 0) {
        ReadEqMap(r, out);
      } else if (n == 1) {
        r.ReadBool(&out->range_enabled);
      } else {
        r.Fail("trailing characters");
      }
      if (!r.ok()) return false;
      ++n;
    }
    if (r.ok() && n < 2) {
      r.Fail("invalid length " + std::to_string(n) +
             ", expected struct InvertedIndex with 2 elements");
    }
    return r.ok();
  }
  bool seen[2] = {false, false};
  static constexpr const char* kNames[2] = {"eq_map", "range_enabled"};
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextKey(&key)) {
    // Fields other than the two are skipped; each known one must appear exactly once.
    int i = key == kNames[0] ? 0 : key == kNames[1] ? 1 : -1;
    if (i < 0) {
      r.Skip();
      continue;
    }
    if (seen[i]) {
      r.Fail(std::string("duplicate field `") + kNames[i] + "`");
      return false;
    }
    seen[i] = true;
    if (i == 0) {
      ReadEqMap(r, out);
    } else {
      r.ReadBool(&out->range_enabled);
    }
    if (!r.ok()) return false;
  }
  if (!r.ok()) return false;
  for (int i = 0; i < 2; ++i) {
    if (!seen[i]) {
      r.Fail(std::string("missing field `") + kNames[i] + "`");
      return false;
    }
  }
  return true;
}

}  // namespace tarn::text
