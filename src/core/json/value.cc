/*
 * Implements the out-of-line parts of the JSON value: deep copy, release, equality, inline-or-heap
 * string storage, numeric widening, object member lookup and editing, and canonical ordering. Copy
 * and move both duplicate the raw bytes first, so scalars and inline strings come along, and copy
 * then clones whatever sits behind a pointer. Release frees that pointer and leaves the value
 * null, which the destructor and move assignment rely on. Set expects a canonical object, the form
 * Canonicalize produces by sorting keys and dropping earlier duplicates.
 */
#include "core/json/value.h"

#include <algorithm>

namespace tarn::json {

Value::Value(const Value& o) : type_(o.type_), short_len_(o.short_len_), u_(o.u_) {
  // An inline string spans short_head_ and the union, so copying both members carries a short
  // string whole.
  std::memcpy(short_head_, o.short_head_, sizeof short_head_);
  switch (type_) {
    case Type::kString:
      // Only a long string owns a heap copy; an inline one already came across with the bytes
      // above.
      if (short_len_ == kLong) s_ = new std::string(*o.s_);
      break;
    case Type::kArray:
      a_ = new Array(*o.a_);
      break;
    case Type::kObject:
      o_ = new Object(*o.o_);
      break;
    default:
      break;
  }
}

void Value::Release() {
  switch (type_) {
    case Type::kString:
      if (short_len_ == kLong) delete s_;
      break;
    case Type::kArray:
      delete a_;
      break;
    case Type::kObject:
      delete o_;
      break;
    default:
      break;
  }
  // Resetting to null means a later Release, such as the destructor's after a move assignment,
  // frees nothing twice.
  type_ = Type::kNull;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.b_ == b.b_;
    case Value::Type::kUInt:
      return a.u_ == b.u_;
    case Value::Type::kInt:
      return a.i_ == b.i_;
    case Value::Type::kDouble:
      return a.d_ == b.d_;
    case Value::Type::kString:
      // Compares content, so an inline string and a heap string with the same bytes are equal.
      return a.as_string() == b.as_string();
    case Value::Type::kArray:
      // Vector equality is ordered, so objects with the same members in a different order differ
      // unless both are canonical.
      return *a.a_ == *b.a_;
    case Value::Type::kObject:
      return *a.o_ == *b.o_;
  }
  return false;
}

void Value::SetString(std::string s) {
  if (s.size() <= kShortMax) {
    short_len_ = static_cast<uint8_t>(s.size());
    if (!s.empty()) std::memcpy(ShortData(), s.data(), s.size());
  } else {
    short_len_ = kLong;
    s_ = new std::string(std::move(s));
  }
}

double Value::number() const {
  switch (type_) {
    case Type::kUInt:
      return static_cast<double>(u_);
    case Type::kInt:
      return static_cast<double>(i_);
    case Type::kDouble:
      return d_;
    default:
      return 0.0;
  }
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  // From the back: with duplicate keys the last one wins, as a map would.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::Set(std::string key, Value v) {
  Object& members = as_object();
  // Binary search depends on canonical keys being ascending and unique: an existing key is
  // overwritten, otherwise the member is inserted at its sorted place.
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    members.emplace(it, std::move(key), std::move(v));
  }
}

bool Value::Erase(std::string_view key) {
  if (!is_object()) return false;
  Object& members = as_object();
  // Every member with the key goes, duplicates included: keys a, b, a lose both a's, and the call
  // returns true.
  auto end = std::remove_if(members.begin(), members.end(),
                            [key](const Member& m) { return m.first == key; });
  if (end == members.end()) return false;
  members.erase(end, members.end());
  return true;
}

void Canonicalize(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) Canonicalize(e);
    return;
  }
  if (!v.is_object()) return;
  Object& members = v.as_object();
  // Stable, so that among equal keys the one read last is still last.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    // Skips any member whose successor has the same key, so only the last of each run survives:
    // keys b, a, b2 sort to a, b, b2, and a and b2 are kept.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    // Recursion runs after the move, so it only reaches kept members.
    Canonicalize(members[out].second);
    ++out;
  }
  members.resize(out);
}

}  // namespace tarn::json
