/*
 * Converts documents, stored vectors and collection schemas to and from JSON, using the streaming
 * json::Writer for output and the pull json::Reader for input. Writers emit keys in a fixed order;
 * readers go through ReadRecord, which matches each key to an index in a static name list, uses
 * KeySet to reject repeats, and hands that index to a per-type lambda that reads the value. Stored
 * vectors carry no tag. An array becomes dense f32, and an object is tried as INT8, FP16, INT4 and
 * finally sparse, in that order. The Parse* entry points run one read, require r.Finish() to
 * succeed, and copy the reader's error out on failure.
 */
#include "core/model/json_forms.h"

#include <cmath>
#include <limits>

#include "core/index/state/index_desc.h"
#include "core/index/state/index_state.h"

namespace tarn {
namespace {

// Every stored-vector mismatch reports this one message, usually at the offset where the vector
// began.
constexpr const char* kNoVectorForm =
    "data did not match any variant of untagged enum StoredVector";

// Tracks which of a record's keys were seen, to report duplicates at once and
// missing keys at the end of the object, as a derived deserializer would.
template <size_t N>
class KeySet {
 public:
  // names_ keeps a reference to the caller's array, so that array must outlive the KeySet; every
  // caller here passes a static array.
  explicit KeySet(const char* const (&names)[N]) : names_(names) {}
  // Index of `key` among the names, or -1 for an unknown key.
  int Lookup(const std::string& key) const {
    // The scan is linear, which is cheap for the three or four keys a record has.
    for (size_t i = 0; i < N; ++i) {
      if (key == names_[i]) return static_cast<int>(i);
    }
    return -1;
  }
  bool Mark(json::Reader& r, int i) {
    // Mark runs before the member is read, so a repeated key fails before its second value is
    // parsed.
    if (seen_[i]) {
      r.Fail(std::string("duplicate field `") + names_[i] + "`");
      return false;
    }
    seen_[i] = true;
    return true;
  }
  bool seen(int i) const { return seen_[i]; }
  // Require is checked only after the whole object has been read, so type errors and duplicates
  // are reported before a missing key.
  bool Require(json::Reader& r, int i) {
    if (seen_[i]) return true;
    r.Fail(std::string("missing field `") + names_[i] + "`");
    return false;
  }

 private:
  const char* const (&names_)[N];
  bool seen_[N] = {};
};

// Variant indices 0 to 3 are DenseF32, DenseInt8, DenseFp16 and DenseInt4, and anything else is
// SparseVector. sorted_keys only changes the key order of the INT4 object.
void WriteVectorBody(json::Writer& w, const StoredVector& v, bool sorted_keys) {
  switch (v.index()) {
    case 0: {
      const auto& dense = std::get<DenseF32>(v);
      // A plain array of floats is the shape that ReadStoredVector's array branch reads back as
      // dense f32.
      w.FloatArray(dense.data(), dense.size());
      break;
    }
    case 1: {
      const auto& q = std::get<DenseInt8>(v);
      w.BeginObject();
      w.Key("codes");
      w.BeginArray();
      // Codes are written as signed integers, so -5 stays -5, which IntArray accepts within [-128,
      // 127] on reading.
      for (int8_t c : q.codes) w.Int(c);
      w.EndArray();
      w.Key("scale");
      w.Float(q.scale);
      w.EndObject();
      break;
    }
    case 2: {
      const auto& q = std::get<DenseFp16>(v);
      w.BeginObject();
      w.Key("data");
      w.BeginArray();
      for (uint16_t c : q.data) w.UInt(c);
      w.EndArray();
      w.EndObject();
      break;
    }
    case 3: {
      const auto& q = std::get<DenseInt4>(v);
      auto nibbles = [&] {
        w.Key("nibbles");
        w.BeginArray();
        for (uint8_t c : q.nibbles) w.UInt(c);
        w.EndArray();
      };
      w.BeginObject();
      // This is alphabetical order (dim, nibbles, scale), as DocRepr uses; the other branch writes
      // nibbles, scale, dim.
      if (sorted_keys) {
        w.Key("dim");
        w.UInt(q.dim);
        nibbles();
        w.Key("scale");
        w.Float(q.scale);
      } else {
        nibbles();
        w.Key("scale");
        w.Float(q.scale);
        w.Key("dim");
        w.UInt(q.dim);
      }
      w.EndObject();
      break;
    }
    default: {
      w.BeginObject();
      // A sparse vector is an object of name to weight, and on reading it is the form tried last.
      for (const auto& [k, weight] : std::get<SparseVector>(v)) {
        w.Key(k);
        w.Double(weight);
      }
      w.EndObject();
      break;
    }
  }
}

// Integer array element conversion for the quantised forms: each element must
// be an integer within [lo, hi].
template <class T>
bool IntArray(const json::Value* v, int64_t lo, int64_t hi, std::vector<T>* out) {
  // A missing or non-array value returns false without recording an error, so the caller simply
  // tries the next form.
  if (v == nullptr || !v->is_array()) return false;
  out->clear();
  out->reserve(v->as_array().size());
  for (const auto& e : v->as_array()) {
    int64_t x;
    if (e.type() == json::Value::Type::kUInt) {
      // The value is compared as unsigned first, so a uint64 above INT64_MAX cannot wrap into a
      // negative int64 before the range check.
      if (e.as_uint() > static_cast<uint64_t>(hi)) return false;
      x = static_cast<int64_t>(e.as_uint());
    } else if (e.type() == json::Value::Type::kInt) {
      x = e.as_int();
    } else {
      return false;
    }
    // An out-of-range element rejects the whole array. For example, 128 fails INT8's [-128, 127],
    // and the object then falls through to the next form.
    if (x < lo || x > hi) return false;
    out->push_back(static_cast<T>(x));
  }
  return true;
}

// A number beyond the float range would be stored as infinity, which the
// writer can only emit as null: the next load of the snapshot would fail.
bool NarrowToFloat(double d, float* out) {
  *out = static_cast<float>(d);
  // The check is made on the narrowed value. For example, 1e39 exceeds the float range, becomes
  // infinity and is rejected, while a tiny value that underflows to 0 is accepted.
  return std::isfinite(*out);
}

bool Float32(const json::Value* v, float* out) {
  // Only a number with a finite float narrowing is accepted as a scale.
  return v != nullptr && v->is_number() && NarrowToFloat(v->number(), out);
}

// Counts members named `key`; a form whose own key repeats does not match.
int CountKey(const json::Object& o, std::string_view key) {
  int n = 0;
  for (const auto& m : o) n += (m.first == key);
  return n;
}

bool UniqueKeys(const json::Object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (CountKey(o, k) > 1) return false;
  }
  return true;
}

// Decides the form of an object-shaped stored vector, trying the forms in
// order. Returns false (no error recorded) when nothing matches.
bool VectorFromObject(json::Reader& r, const json::Object& o, StoredVector* out) {
  // find returns the last member with key k. Once UniqueKeys has passed, there is at most one.
  auto find = [&](std::string_view k) -> const json::Value* {
    const json::Value* found = nullptr;
    for (const auto& m : o) {
      if (m.first == k) found = &m.second;
    }
    return found;
  };
  {
    DenseInt8 q;
    // Extra keys do not stop a match: {"codes":[1],"scale":0.5,"x":1} reads as INT8. Because of
    // that, the order of these blocks decides which form wins.
    if (UniqueKeys(o, {"codes", "scale"}) && IntArray(find("codes"), -128, 127, &q.codes) &&
        Float32(find("scale"), &q.scale)) {
      *out = std::move(q);
      return true;
    }
  }
  {
    DenseFp16 q;
    if (UniqueKeys(o, {"data"}) && IntArray(find("data"), 0, 65535, &q.data)) {
      *out = std::move(q);
      return true;
    }
  }
  {
    DenseInt4 q;
    const json::Value* dim = find("dim");
    if (UniqueKeys(o, {"nibbles", "scale", "dim"}) &&
        IntArray(find("nibbles"), 0, 255, &q.nibbles) && Float32(find("scale"), &q.scale) &&
        dim != nullptr && dim->type() == json::Value::Type::kUInt) {
      q.dim = dim->as_uint();
      // The codes are read per nibble; a larger dim would read past them.
      if (q.dim > static_cast<uint64_t>(q.nibbles.size()) * 2) {
        r.Fail("DenseInt4 dim " + std::to_string(q.dim) + " exceeds the " +
               std::to_string(q.nibbles.size() * 2) + " codes of its nibbles");
        return false;
      }
      *out = std::move(q);
      return true;
    }
  }
  // This is the fallback: every member must be a number, and an empty object {} becomes an empty
  // sparse vector.
  SparseVector sparse;
  for (const auto& m : o) {
    if (!m.second.is_number()) return false;
    sparse.Set(m.first, m.second.number());  // a repeated key keeps the last weight
  }
  *out = std::move(sparse);
  return true;
}

// Field values and index parameter maps are stored canonical.
bool ReadCanonicalValue(json::Reader& r, json::Value* out) {
  if (!r.ReadValue(out)) return false;
  json::Canonicalize(*out);
  return true;
}

bool ReadOptionalValue(json::Reader& r, std::optional<json::Value>* out) {
  json::Value v;
  if (!ReadCanonicalValue(r, &v)) return false;
  // A null clears the optional, so it reads the same as an absent value; an absent key never
  // reaches here and leaves *out unchanged.
  if (v.is_null()) {
    out->reset();
  } else {
    *out = std::move(v);
  }
  return true;
}

bool ReadDataType(json::Reader& r, DataType* out) {
  // A Peek that fails leaves its own error in the reader. The type message is recorded only while
  // the reader is still ok, so the first error is the one kept.
  if (r.Peek() != json::Reader::Token::kString) {
    if (r.ok()) r.Fail("invalid type: expected a data type name");
    return false;
  }
  // The offset is taken before the string is consumed, so an unknown-variant error points at the
  // start of the name.
  size_t at = r.offset();
  std::string name;
  if (!r.ReadString(&name)) return false;
  auto t = DataTypeFromName(name);
  if (!t) {
    r.FailAt("unknown variant `" + name + "`, expected one of " + DataTypeVariantList(), at);
    return false;
  }
  *out = *t;
  return true;
}

bool ReadBoolField(json::Reader& r, bool* out) {
  if (r.Peek() != json::Reader::Token::kBool) {
    if (r.ok()) r.Fail("invalid type: expected a boolean");
    return false;
  }
  return r.ReadBool(out);
}

bool ReadStringField(json::Reader& r, std::string* out) {
  if (r.Peek() != json::Reader::Token::kString) {
    if (r.ok()) r.Fail("invalid type: expected a string");
    return false;
  }
  return r.ReadString(out);
}

// each() must consume exactly one element per call. The final r.ok() tells the end of the array
// apart from an error, since NextElement returns false on both.
template <class F>
bool ReadArrayOf(json::Reader& r, F&& each) {
  if (r.Peek() != json::Reader::Token::kArray) {
    if (r.ok()) r.Fail("invalid type: expected a sequence");
    return false;
  }
  if (!r.BeginArray()) return false;
  while (r.NextElement()) {
    if (!each()) return false;
  }
  return r.ok();
}

// Reads an object of name -> value; `each(name)` reads one value.
template <class F>
bool ReadMap(json::Reader& r, F&& each) {
  if (r.Peek() != json::Reader::Token::kObject) {
    if (r.ok()) r.Fail("invalid type: expected a map");
    return false;
  }
  if (!r.BeginObject()) return false;
  std::string name;
  // name is moved into each() and then reused as NextKey's buffer for the next key.
  while (r.NextKey(&name)) {
    if (!each(std::move(name))) return false;
  }
  return r.ok();
}

// Walks a record object: unknown keys are skipped, a repeated key fails,
// and `member(i)` reads the value of key i. Afterwards every key whose index
// is in `required` must have been seen.
template <size_t N, class F>
bool ReadRecord(json::Reader& r, const char* what, const char* const (&names)[N],
                std::initializer_list<int> required, F&& member) {
  // what only names the struct in the type error message.
  if (r.Peek() != json::Reader::Token::kObject) {
    if (r.ok()) r.Fail(std::string("invalid type: expected struct ") + what);
    return false;
  }
  KeySet keys(names);
  std::string key;
  if (!r.BeginObject()) return false;
  while (r.NextKey(&key)) {
    int i = keys.Lookup(key);
    if (i < 0) {
      // The value of an unknown key is skipped whole, so keys unknown to this reader are ignored.
      if (!r.Skip()) return false;
      continue;
    }
    if (!keys.Mark(r, i) || !member(i)) return false;
  }
  // NextKey returns false both at the closing brace and on error, so the reader state decides
  // which happened.
  if (!r.ok()) return false;
  for (int i : required) {
    if (!keys.Require(r, i)) return false;
  }
  return true;
}

}  // namespace

// This uses the INT4 order nibbles, scale, dim, the same order WriteDoc uses for vectors.
void WriteStoredVector(json::Writer& w, const StoredVector& v) { WriteVectorBody(w, v, false); }

namespace {

// "id", "score" and "vectors", in that order.
void WriteDocHead(json::Writer& w, const Doc& d, bool sorted_keys) {
  w.Key("id");
  w.String(d.id);
  w.Key("score");
  // A missing score is written as null, which ReadDoc reads back as no score.
  if (d.score) {
    w.Double(*d.score);
  } else {
    w.Null();
  }
  w.Key("vectors");
  w.BeginObject();
  for (const auto& [name, v] : d.vectors) {
    w.Key(name);
    WriteVectorBody(w, v, sorted_keys);
  }
  w.EndObject();
}

void WriteDocFields(json::Writer& w, const Doc& d) {
  w.Key("fields");
  w.BeginObject();
  for (const auto& [name, v] : d.fields) {  // NameMap and canonical values are sorted
    w.Key(name);
    w.Write(v);
  }
  w.EndObject();
}

}  // namespace

// Top-level keys are written as id, score, vectors, fields, the order WriteDocHead and
// WriteDocFields define.
void WriteDoc(json::Writer& w, const Doc& d) {
  w.BeginObject();
  WriteDocHead(w, d, false);
  WriteDocFields(w, d);
  w.EndObject();
}

namespace {

// The members every column starts with.
void BeginColumn(json::Writer& w, std::string_view name, DataType type) {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("data_type");
  w.String(DataTypeName(type));
}

}  // namespace

void WriteFieldSchema(json::Writer& w, const FieldSchema& f) {
  BeginColumn(w, f.name, f.data_type);
  w.Key("nullable");
  w.Bool(f.nullable);
  w.Key("index_param");
  if (f.index_param) {
    w.Write(*f.index_param);
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteVectorSchema(json::Writer& w, const VectorSchema& v) {
  BeginColumn(w, v.name, v.data_type);
  w.Key("dimension");
  w.UInt(v.dimension);
  w.Key("index_param");
  if (v.index_param) {
    // Streamed: a built graph holds millions of identifiers.
    WriteIndexParam(w, *v.index_param, v.index_state.get());
  } else {
    w.Null();
  }
  w.EndObject();
}

json::Value IndexParamJson(const VectorSchema& v) {
  // A schema without index_param yields a default-constructed Value.
  if (!v.index_param) return json::Value();
  return IndexParamValue(*v.index_param, v.index_state.get());
}

// Names, types, dimensions and the presence of index_param must agree first.
bool operator==(const VectorSchema& a, const VectorSchema& b) {
  if (a.name != b.name || a.data_type != b.data_type || a.dimension != b.dimension ||
      a.index_param.has_value() != b.index_param.has_value()) {
    return false;
  }
  // When both share one index_state pointer, which includes both being null, the stored maps are
  // compared directly. Otherwise each side is rendered through IndexParamJson and the results are
  // compared.
  if (a.index_state == b.index_state) return a.index_param == b.index_param;
  return IndexParamJson(a) == IndexParamJson(b);
}

void WriteCollectionSchema(json::Writer& w, const CollectionSchema& s) {
  w.BeginObject();
  w.Key("name");
  w.String(s.name);
  w.Key("fields");
  w.BeginArray();
  for (const auto& f : s.fields) WriteFieldSchema(w, f);
  w.EndArray();
  w.Key("vectors");
  w.BeginArray();
  for (const auto& v : s.vectors) WriteVectorSchema(w, v);
  w.EndArray();
  w.EndObject();
}

bool ReadStoredVector(json::Reader& r, StoredVector* out) {
  switch (r.Peek()) {
    case json::Reader::Token::kArray: {
      // The common case: read numbers straight into floats without a DOM.
      size_t at = r.offset();
      // A per-thread buffer is reused across vectors, and clear() keeps its capacity.
      thread_local std::vector<double> numbers;
      numbers.clear();
      // When TryReadNumberArray returns false with the reader still ok, the element-by-element
      // loop below takes over.
      if (r.TryReadNumberArray(&numbers)) {
        DenseF32 dense(numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i) {
          // A single out-of-range component rejects the whole vector rather than storing infinity.
          if (!NarrowToFloat(numbers[i], &dense[i])) {
            r.FailAt(kNoVectorForm, at);
            return false;
          }
        }
        *out = std::move(dense);
        return true;
      }
      if (!r.ok()) return false;
      DenseF32 dense;
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        // A non-number element, as in [1, "a"], fails with kNoVectorForm reported at the array
        // start.
        if (r.Peek() != json::Reader::Token::kNumber) {
          if (r.ok()) r.FailAt(kNoVectorForm, at);
          return false;
        }
        double d;
        float f;
        if (!r.ReadDouble(&d)) return false;
        if (!NarrowToFloat(d, &f)) {
          r.FailAt(kNoVectorForm, at);
          return false;
        }
        dense.push_back(f);
      }
      if (!r.ok()) return false;
      *out = std::move(dense);
      return true;
    }
    case json::Reader::Token::kObject: {
      size_t at = r.offset();
      json::Value v;
      // The object is read whole into a Value first, because its form depends on which keys it
      // holds and keys may come in any order.
      if (!r.ReadValue(&v)) return false;
      if (VectorFromObject(r, v.as_object(), out)) return true;
      // The generic message is recorded only if VectorFromObject left no error of its own, such as
      // the INT4 dim error.
      if (r.ok()) r.FailAt(kNoVectorForm, at);
      return false;
    }
    default:
      // Strings, numbers, booleans and null match no vector form.
      if (r.ok()) r.Fail(kNoVectorForm);
      return false;
  }
}

bool ReadDoc(json::Reader& r, Doc* out) {
  static const char* const kKeys[] = {"id", "score", "vectors", "fields"};
  out->score.reset();  // absent and null both read as no score
  // id, vectors and fields are required, while score may be absent.
  return ReadRecord(r, "Doc", kKeys, {0, 2, 3}, [&](int i) {
    switch (i) {
      case 0:
        return ReadStringField(r, &out->id);
      case 1: {
        if (r.Peek() == json::Reader::Token::kNull) return r.ReadNull();
        double d;
        if (r.Peek() != json::Reader::Token::kNumber) {
          if (r.ok()) r.Fail("invalid type: expected f64");
          return false;
        }
        if (!r.ReadDouble(&d)) return false;
        out->score = d;
        return true;
      }
      case 2:
        return ReadMap(r, [&](std::string name) {
          StoredVector v;
          if (!ReadStoredVector(r, &v)) return false;
          out->vectors.Set(std::move(name), std::move(v));
          return true;
        });
      default: {
        // Collected in a reused scratch map and copied once at its final
        // size: a load makes millions of these, and growth slack or a
        // shrinking reallocation would stay behind in the heap.
        thread_local NameMap<json::Value> scratch;
        scratch.clear();
        bool ok = ReadMap(r, [&](std::string name) {
          json::Value v;
          if (!ReadCanonicalValue(r, &v)) return false;
          scratch.Set(std::move(name), std::move(v));
          return true;
        });
        auto& items = scratch.items();
        // assign replaces any earlier contents of fields with the scratch map's items.
        out->fields.items().assign(std::make_move_iterator(items.begin()),
                                   std::make_move_iterator(items.end()));
        return ok;
      }
    }
  });
}

bool ReadDocArray(json::Reader& r, std::vector<Doc>* out) {
  return ReadArrayOf(r, [&] {
    // The Doc is appended before it is read, so on failure the partly read Doc remains as the last
    // element of *out.
    out->emplace_back();
    return ReadDoc(r, &out->back());
  });
}

bool ReadDocArray(json::Reader& r, const std::function<void(Doc&&)>& take) {
  return ReadArrayOf(r, [&] {
    Doc d;
    if (!ReadDoc(r, &d)) return false;
    // take receives only Docs that were read completely.
    take(std::move(d));
    return true;
  });
}

bool ReadFieldSchema(json::Reader& r, FieldSchema* out) {
  static const char* const kKeys[] = {"name", "data_type", "nullable", "index_param"};
  // name, data_type and nullable are required, while index_param may be absent.
  return ReadRecord(r, "FieldSchema", kKeys, {0, 1, 2}, [&](int i) {
    switch (i) {
      case 0:
        return ReadStringField(r, &out->name);
      case 1:
        return ReadDataType(r, &out->data_type);
      case 2:
        return ReadBoolField(r, &out->nullable);
      default:
        return ReadOptionalValue(r, &out->index_param);
    }
  });
}

bool ReadVectorSchema(json::Reader& r, VectorSchema* out) {
  static const char* const kKeys[] = {"name", "data_type", "dimension", "index_param"};
  return ReadRecord(r, "VectorSchema", kKeys, {0, 1, 2}, [&](int i) {
    switch (i) {
      case 0:
        return ReadStringField(r, &out->name);
      case 1:
        return ReadDataType(r, &out->data_type);
      case 2: {
        uint64_t d = 0;
        if (!r.ReadUInt64(&d)) return false;
        // The value is read as 64 bits so that an overflow can be reported. For example,
        // 4294967296 is one more than the uint32 maximum and fails.
        if (d > std::numeric_limits<uint32_t>::max()) {
          r.Fail("invalid value: dimension out of range for u32");
          return false;
        }
        out->dimension = static_cast<uint32_t>(d);
        return true;
      }
      default:
        if (!ReadOptionalValue(r, &out->index_param)) return false;
        // Build results go to their typed form; what cannot be written back
        // exactly stays in the map as read.
        out->index_state = out->index_param ? AbsorbBuildResults(&*out->index_param) : nullptr;
        DescribeColumn(out);
        return true;
    }
  });
}

bool ReadCollectionSchema(json::Reader& r, CollectionSchema* out) {
  static const char* const kKeys[] = {"name", "fields", "vectors"};
  return ReadRecord(r, "CollectionSchema", kKeys, {0, 1, 2}, [&](int i) {
    switch (i) {
      case 0:
        return ReadStringField(r, &out->name);
      case 1:
        // Clearing first makes the result independent of whatever *out held before the read.
        out->fields.clear();
        return ReadArrayOf(r, [&] {
          out->fields.emplace_back();
          return ReadFieldSchema(r, &out->fields.back());
        });
      default:
        out->vectors.clear();
        return ReadArrayOf(r, [&] {
          out->vectors.emplace_back();
          return ReadVectorSchema(r, &out->vectors.back());
        });
    }
  });
}

bool ParseCollectionSchema(std::string_view text, CollectionSchema* out, std::string* error) {
  json::Reader r(text);
  // Both the read and r.Finish() must succeed; otherwise the reader's error is copied to *error,
  // and *out may be partly filled.
  if (ReadCollectionSchema(r, out) && r.Finish()) return true;
  *error = r.error();
  return false;
}

bool ParseDocArray(std::string_view text, std::vector<Doc>* out, std::string* error) {
  json::Reader r(text);
  if (ReadDocArray(r, out) && r.Finish()) return true;
  *error = r.error();
  return false;
}

bool ParseDocArray(std::string_view text, const std::function<void(Doc&&)>& take,
                   std::string* error) {
  json::Reader r(text);
  if (ReadDocArray(r, take) && r.Finish()) return true;
  *error = r.error();
  return false;
}

std::string DocsToPretty(const std::vector<const Doc*>& docs) {
  std::string out;
  // Vectors dominate: reserve roughly what 128 components take.
  out.reserve(docs.size() * 1024 + 16);
  json::Writer w(&out, true);
  w.BeginArray();
  for (const Doc* d : docs) WriteDoc(w, *d);
  w.EndArray();
  return out;
}

std::string SchemaToPretty(const CollectionSchema& s) {
  std::string out;
  json::Writer w(&out, true);
  WriteCollectionSchema(w, s);
  return out;
}

// Writing fields first and the head with sorted_keys puts the keys in alphabetical order at each
// level this code writes: fields, id, score, vectors, and dim, nibbles, scale for INT4.
std::string DocRepr(const Doc& d) {
  std::string out;
  json::Writer w(&out, true);
  w.BeginObject();
  WriteDocFields(w, d);
  WriteDocHead(w, d, true);
  w.EndObject();
  return out;
}

}  // namespace tarn
