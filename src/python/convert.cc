// Python values <-> C++ values: argument conversion with the call frame's
// wording, the field-value rule, the vector rule and the decoding of stored
// vectors for Python.
#include "python/convert.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "python/bindings.h"

namespace tarn::py {
namespace {

// A field value lives inside a document inside a log record or snapshot
// array; those levels count against the JSON reader's depth limit too, so
// values nest a little less deeply than the limit itself or they could be
// written and never read back.
constexpr int kRecordFramingDepth = 8;
// Depth counts container levels below the value handed to FieldValueFromPy, so at most
// kFieldValueDepth lists or dicts can nest inside one another.
constexpr int kFieldValueDepth = kMaxValueDepth - kRecordFramingDepth;

// Clears a pending ordinary exception so that the caller can try the next
// rule; keeps the ones that must not be swallowed (KeyboardInterrupt, ...).
bool ClearIfOrdinary() {
  // BaseException-only types such as KeyboardInterrupt and SystemExit do not match Exception and
  // stay pending.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// Outcome of one rule of the vector rule.
enum class Rule { kMatched, kNoMatch, kError };

// A cleared ordinary error lets the next rule try; anything else aborts the whole conversion.
Rule NoMatchOrError() { return ClearIfOrdinary() ? Rule::kNoMatch : Rule::kError; }

// 'f' or 'd' in native byte order, else 0.
char NativeFloatFormat(const char* fmt, Py_ssize_t itemsize) {
  if (fmt == nullptr) return 0;
  constexpr bool kLittle = std::endian::native == std::endian::little;
  char order = '@';
  // At most one byte-order prefix is consumed; '@' and '=' both mean native order.
  if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') order = *fmt++;
  // '!' is network order, which is big-endian; e.g. "<f" passes on a little-endian host and ">f"
  // is refused there.
  if ((order == '<' && !kLittle) || ((order == '>' || order == '!') && kLittle)) return 0;
  // Exactly one type code must follow, so "", "2f" or "ff" give 0.
  if (fmt[0] == 0 || fmt[1] != 0) return 0;
  // The item size is checked as well, so a code whose items are not four or eight bytes wide is
  // refused.
  if (fmt[0] == 'f' && itemsize == 4) return 'f';
  if (fmt[0] == 'd' && itemsize == 8) return 'd';
  return 0;
}

// Releases the view on every return once GetBuffer has succeeded, the early kNoMatch included.
struct BufferRelease {
  Py_buffer* view;
  ~BufferRelease() { PyBuffer_Release(view); }
};

// One copy out of a 1-D float32/float64 buffer (numpy arrays, array.array,
// memoryview); any other layout is left to the sequence rule, which gives
// the same vector item by item.
Rule DenseFromBuffer(PyObject* o, StoredVector* out) {
  if (!PyObject_CheckBuffer(o)) return Rule::kNoMatch;
  Py_buffer view;
  // PyBUF_RECORDS_RO asks for format, shape and strides, read-only, so the checks below have what
  // they need.
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) return NoMatchOrError();
  BufferRelease release{&view};
  char kind = NativeFloatFormat(view.format, view.itemsize);
  // Other layouts, e.g. a 2-D array, an int32 array or bytes (format 'B'), fall through to the
  // sequence rule.
  if (view.ndim != 1 || kind == 0 || view.suboffsets != nullptr) return Rule::kNoMatch;
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides[0];
  const char* base = static_cast<const char*>(view.buf);
  DenseF32 v(static_cast<size_t>(n));
  // Strides may be negative: for a reversed float32 view of three items the stride is -4 and buf
  // points at the first logical item, so the general loop reads base, base-4 and base-8.
  if (kind == 'f' && stride == 4) {
    // With n == 0 the destination may be null, and memcpy with a null pointer is undefined even
    // for zero bytes.
    if (n > 0) std::memcpy(v.data(), base, static_cast<size_t>(n) * 4);
  } else if (kind == 'f') {
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&v[i], base + i * stride, 4);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      double d;
      std::memcpy(&d, base + i * stride, 8);
      // Each float64 is narrowed to float32, so 0.1 comes back as 0.10000000149011612.
      v[i] = static_cast<float>(d);
    }
  }
  *out = std::move(v);
  return Rule::kMatched;
}

Rule DenseFromSequence(PyObject* o, StoredVector* out) {
  // Lists and tuples come back as they are; other sequences are materialised into a list. A
  // TypeError here counts as no match.
  Ref seq = Ref::Steal(PySequence_Fast(o, ""));
  if (!seq) return NoMatchOrError();
  DenseF32 v;
  v.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  // The size is read again each round: an item's __float__ may shrink a list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    // The extra reference keeps the item alive while its __float__ runs, even if that code removes
    // it from the list.
    Ref item = Ref::Borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
    double d = PyFloat_AsDouble(item.get());
    // Any item without a float value, e.g. ["a"], makes the whole sequence a no match, and
    // VectorFromPy then raises its generic ValueError; ints and objects with __index__ or
    // __float__ are accepted.
    if (d == -1.0 && PyErr_Occurred()) return NoMatchOrError();
    v.push_back(static_cast<float>(d));
  }
  *out = std::move(v);
  return Rule::kMatched;
}

bool SparseFromDict(PyObject* o, StoredVector* out) {
  // A snapshot of the items: a value's __float__ may change the dict.
  Ref items = Ref::Steal(PyDict_Items(o));
  if (!items) return false;
  std::vector<std::pair<std::string, double>> entries;
  entries.reserve(static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), i);  // borrowed, held by items
    PyObject* key = PyTuple_GET_ITEM(kv, 0);
    // Keys must be str: {1: 0.5} raises TypeError "'int' object cannot be converted to 'str'".
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, CannotConvert(key, "str").c_str());
      return false;
    }
    Py_ssize_t len;
    // Fails with UnicodeEncodeError pending for a key holding a lone surrogate.
    const char* s = PyUnicode_AsUTF8AndSize(key, &len);
    if (s == nullptr) return false;
    // Weights stay double here, unlike dense components, which are narrowed to float.
    double w = PyFloat_AsDouble(PyTuple_GET_ITEM(kv, 1));
    if (w == -1.0 && PyErr_Occurred()) return false;
    entries.emplace_back(std::string(s, static_cast<size_t>(len)), w);
  }
  SortKeepLast(&entries);
  SparseVector sv;
  sv.items() = std::move(entries);
  *out = std::move(sv);
  return true;
}

float HalfToFloat(uint16_t h) {
  // The sign moves from bit 15 of the half to bit 31 of the float.
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t man = h & 0x3FFu;
  uint32_t bits;
  // Signed zero keeps only its sign bit.
  if (exp == 0 && man == 0) {
    bits = sign;
  } else if (exp == 0) {
    // Subnormal half: shift the mantissa up until its leading bit is the
    // implicit one, lowering the exponent by one per shift.
    uint32_t e = 113;
    while ((man & 0x400u) == 0) {
      man <<= 1;
      --e;
    }
    // For the smallest subnormal, man == 1, ten shifts bring e to 103, i.e. 2^(103-127) = 2^-24,
    // the value of that half.
    bits = sign | (e << 23) | ((man & 0x3FFu) << 13);
  } else if (exp == 31) {
    // Exponent 31 is infinity or NaN; the mantissa is carried over, so a NaN stays a NaN.
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    // 112 is the difference between the float and half exponent biases (127 - 15): half 0x3C00 has
    // exp 15 and becomes 0x3F800000, i.e. 1.0f.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  return std::bit_cast<float>(bits);
}

DenseF32 Decode(const DenseInt8& q) {
  DenseF32 v(q.codes.size());
  // One scale serves every component: code -3 with scale 0.5 gives -1.5.
  for (size_t i = 0; i < q.codes.size(); ++i) v[i] = static_cast<float>(q.codes[i]) * q.scale;
  return v;
}

DenseF32 Decode(const DenseFp16& q) {
  DenseF32 v(q.data.size());
  for (size_t i = 0; i < q.data.size(); ++i) v[i] = HalfToFloat(q.data[i]);
  return v;
}

// Low nibble first, each sign-extended; stops after `dim` components (or at
// the last byte, should `dim` claim more than the bytes hold).
DenseF32 Decode(const DenseInt4& q) {
  // E.g. dim 5 over 3 bytes yields five values, so the high nibble of the last byte is skipped.
  uint64_t n = std::min<uint64_t>(q.dim, static_cast<uint64_t>(q.nibbles.size()) * 2);
  DenseF32 v;
  v.reserve(static_cast<size_t>(n));
  for (uint8_t byte : q.nibbles) {
    if (v.size() >= n) break;
    auto s = static_cast<int8_t>(byte);
    // Shifting left by four and narrowing to int8 puts the low nibble at the top, and the
    // arithmetic right shift brings it back sign-extended: for byte 0xF7, s is -9, the low nibble
    // gives 7 and s >> 4 gives -1.
    v.push_back(static_cast<float>(static_cast<int8_t>(s << 4) >> 4) * q.scale);
    if (v.size() >= n) break;
    v.push_back(static_cast<float>(s >> 4) * q.scale);
  }
  return v;
}

PyObject* FloatList(const DenseF32& v) {
  Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) return nullptr;
    // PyList_SET_ITEM steals f; if a later float fails, releasing the list also copes with the
    // slots not yet filled.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyObject* SparseDict(const SparseVector& sv) {
  Ref dict = Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  // Dict insertion follows the vector's own order.
  for (const auto& [key, w] : sv) {
    Ref k = Ref::Steal(Str(key));
    Ref f = Ref::Steal(PyFloat_FromDouble(w));
    if (!k || !f || PyDict_SetItem(dict.get(), k.get(), f.get()) < 0) return nullptr;
  }
  return dict.release();
}

bool ListFromPy(PyObject* o, json::Value* out, int depth) {
  json::Array arr;
  arr.reserve(static_cast<size_t>(PyList_GET_SIZE(o)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    Ref item = Ref::Borrow(PyList_GET_ITEM(o, i));
    // The slot is appended first and converted in place; on failure the partial array is dropped
    // and out is left untouched.
    arr.emplace_back();
    // Nested containers are checked against the depth limit one level deeper.
    if (!FieldValueFromPy(item.get(), &arr.back(), depth + 1)) return false;
  }
  *out = json::Value(std::move(arr));
  return true;
}

bool DictFromPy(PyObject* o, json::Value* out, int depth) {
  json::Object obj;
  obj.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  // Converting keys and values runs no Python code, so the dict cannot
  // change under the iteration.
  while (PyDict_Next(o, &pos, &key, &value)) {
    // {1: "a"} fails here with a TypeError.
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, CannotConvert(key, "str").c_str());
      return false;
    }
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(key, &len);
    if (s == nullptr) return false;
    obj.emplace_back(std::string(s, static_cast<size_t>(len)), json::Value());
    if (!FieldValueFromPy(value, &obj.back().second, depth + 1)) return false;
  }
  SortKeepLast(&obj);
  *out = json::Value(std::move(obj));
  return true;
}

}  // namespace

// ---- argument errors -------------------------------------------------------

std::string CannotConvert(PyObject* o, const char* target) {
  // "object" is used when the type name cannot be read, and that lookup error is cleared so only
  // the caller's error is raised; CannotConvert(3, "str") gives "'int' object cannot be converted
  // to 'str'".
  std::string type_name = "object";
  Ref name = Ref::Steal(PyType_GetName(Py_TYPE(o)));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 != nullptr) {
    type_name = utf8;
  } else {
    PyErr_Clear();
  }
  return "'" + type_name + "' object cannot be converted to '" + target + "'";
}

PyObject* ArgumentError(const char* name, const std::string& reason) {
  // Always returns null, so PyObject* callers can return it directly and bool callers pair it with
  // the comma operator.
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, reason.c_str());
  return nullptr;
}

PyObject* WrapArgumentError(const char* name) {
  // Only the conversion failures whose own text cannot say which argument
  // failed; documented ValueErrors keep their exact messages.
  PyObject* as = nullptr;
  // UnicodeEncodeError is a ValueError subclass; it is reported as a plain ValueError and kept as
  // the cause.
  if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    as = PyExc_ValueError;  // a str without a UTF-8 form; still a ValueError
  } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    as = PyExc_TypeError;
  } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    as = PyExc_OverflowError;
  } else {
    // Everything else, ValueError included, keeps its original type and message.
    return nullptr;
  }
  Ref exc = Ref::Steal(PyErr_GetRaisedException());
  // ExceptionMatches also accepts subclasses; a subclass of TypeError or OverflowError is restored
  // untouched so its own type is not lost.
  if (as != PyExc_ValueError && Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(as)) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  Ref text = Ref::Steal(PyObject_Str(exc.get()));
  // If str() of the original fails, that new error is pending and the original is dropped.
  if (!text) return nullptr;
  // E.g. U64Arg("limit", -1) ends as OverflowError "argument 'limit': can't convert negative int
  // to unsigned".
  PyErr_Format(as, "argument '%s': %U", name, text.get());
  if (as == PyExc_ValueError) {
    Ref wrapped = Ref::Steal(PyErr_GetRaisedException());
    // For the other two kinds the original exception is released with exc and not chained.
    PyException_SetCause(wrapped.get(), exc.release());  // steals
    PyErr_SetRaisedException(wrapped.release());
  }
  return nullptr;
}

// ---- argument converters ---------------------------------------------------

const char* Utf8(PyObject* s, Py_ssize_t* len) {
  // Unlike StrArg, the error names no argument.
  if (!PyUnicode_Check(s)) {
    PyErr_SetString(PyExc_TypeError, CannotConvert(s, "str").c_str());
    return nullptr;
  }
  return PyUnicode_AsUTF8AndSize(s, len);
}

bool StrArg(const char* name, PyObject* o, std::string* out) {
  // The comma operator discards ArgumentError's null and yields false.
  if (!PyUnicode_Check(o)) return ArgumentError(name, CannotConvert(o, "str")), false;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
  // Fails only for a str with a lone surrogate, which WrapArgumentError turns into a ValueError;
  // len counts embedded NULs, so they survive into out.
  if (utf8 == nullptr) return WrapArgumentError(name), false;
  out->assign(utf8, static_cast<size_t>(len));
  return true;
}

bool BoolArg(const char* name, PyObject* o, bool* out) {
  // Only True and False pass; 1 and 0 are refused.
  if (!PyBool_Check(o)) return ArgumentError(name, CannotConvert(o, "bool")), false;
  *out = o == Py_True;
  return true;
}

bool I32Arg(const char* name, PyObject* o, int32_t* out) {
  // Accepts int and objects with __index__; a float raises TypeError and a value outside int
  // raises OverflowError, both prefixed with the argument name.
  int v = PyLong_AsInt(o);
  if (v == -1 && PyErr_Occurred()) return WrapArgumentError(name), false;
  *out = v;
  return true;
}

bool U64Arg(const char* name, PyObject* o, uint64_t* out) {
  // Uses __index__, so numpy integers pass and floats are refused with TypeError.
  Ref index = Ref::Steal(PyNumber_Index(o));
  if (!index) return WrapArgumentError(name), false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 converted to unsigned is also 2**64 - 1, a valid value, so only a pending error marks
  // failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return WrapArgumentError(name), false;
  }
  *out = v;
  return true;
}

bool OptU64Arg(const char* name, PyObject* o, std::optional<uint64_t>* out) {
  // Both an omitted argument and None mean no value.
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  uint64_t v = 0;
  if (!U64Arg(name, o, &v)) return false;
  *out = v;
  return true;
}

bool SequenceArg(const char* name, PyObject* o, std::vector<Ref>* items) {
  // Checked first because a str is itself a sequence: "abc" would otherwise become three
  // one-character items.
  if (PyUnicode_Check(o)) return ArgumentError(name, kStrAsSequence), false;
  if (!PySequence_Check(o)) return ArgumentError(name, CannotConvert(o, "Sequence")), false;
  Ref fast = Ref::Steal(PySequence_Fast(o, ""));
  if (!fast) return WrapArgumentError(name), false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** raw = PySequence_Fast_ITEMS(fast.get());
  // items is cleared only once the argument has been accepted, so on an early failure it keeps its
  // previous contents.
  items->clear();
  items->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items->push_back(Ref::Borrow(raw[i]));
  return true;
}

bool StrListArg(const char* name, PyObject* o, std::vector<std::string>* out) {
  std::vector<Ref> items;
  if (!SequenceArg(name, o, &items)) return false;
  // On a bad item out keeps the items before it: ["a", 1] leaves ["a"] and raises TypeError under
  // the list's argument name.
  out->clear();
  out->reserve(items.size());
  for (const Ref& item : items) {
    std::string s;
    if (!StrArg(name, item.get(), &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

bool DocListArg(const ModuleState* state, const char* name, PyObject* o, std::vector<Doc>* out) {
  std::vector<Ref> items;
  if (!SequenceArg(name, o, &items)) return false;
  out->clear();
  out->reserve(items.size());
  for (const Ref& item : items) {
    const Doc* doc = PyDocRecord(state, item.get());
    // Any element that is not a Doc ends the loop with a TypeError; earlier ones stay in out.
    if (doc == nullptr) return ArgumentError(name, CannotConvert(item.get(), "Doc")), false;
    out->push_back(*doc);
  }
  return true;
}

bool DoubleArg(const char* name, PyObject* o, double* out) {
  // -1.0 is a legitimate value, so only a pending error marks failure; ints and objects with
  // __float__ or __index__ are accepted.
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return WrapArgumentError(name), false;
  *out = d;
  return true;
}

bool FiniteArg(const char* name, PyObject* o, double* out) {
  if (!DoubleArg(name, o, out)) return false;
  // float('inf') raises ValueError "argument 'x': cannot serialize NaN/inf to JSON value" for an
  // argument named x.
  if (!std::isfinite(*out)) {
    PyErr_Format(PyExc_ValueError, "argument '%s': cannot serialize NaN/inf to JSON value", name);
    return false;
  }
  return true;
}

bool U32Arg(const char* name, PyObject* o, uint32_t* out) {
  uint64_t v;
  if (!U64Arg(name, o, &v)) return false;
  // E.g. 2**32 passes U64Arg and is refused here; negatives are already refused there.
  if (v > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': Python int too large for C unsigned int",
                 name);
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool OptStrArg(const char* name, PyObject* o, std::optional<std::string>* out) {
  // None and an omitted argument both leave out empty, so the caller cannot tell them apart.
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  std::string s;
  if (!StrArg(name, o, &s)) return false;
  *out = std::move(s);
  return true;
}

bool FieldValueFromPy(PyObject* o, json::Value* out, int depth) {
  // bool is tested before int because bool is an int subclass; otherwise True would be stored as
  // 1.
  if (o == Py_None) {
    *out = json::Value();
  } else if (PyBool_Check(o)) {
    *out = json::Value(o == Py_True);
  } else if (PyLong_Check(o)) {
    int overflow = 0;
    // Values outside int64 overflow: 2**63 raises OverflowError with a fixed message.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
      return false;
    }
    if (v == -1 && PyErr_Occurred()) return false;
    *out = json::Value::Integer(static_cast<int64_t>(v));
  } else if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    // JSON has no NaN or infinity, so these are refused rather than stored.
    if (!std::isfinite(d)) {
      PyErr_SetString(PyExc_ValueError, "cannot serialize NaN/inf to JSON value");
      return false;
    }
    *out = json::Value(d);
  } else if (PyUnicode_Check(o)) {
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (s == nullptr) return false;
    *out = json::Value(std::string(s, static_cast<size_t>(len)));
  } else if (PyList_Check(o) || PyDict_Check(o)) {
    // Checked before descending, so a list at depth kFieldValueDepth is refused even when empty.
    if (depth >= kFieldValueDepth) {
      PyErr_SetString(PyExc_ValueError, "field value nested too deeply");
      return false;
    }
    // depth is passed down unchanged; the helpers add one for each child.
    return PyList_Check(o) ? ListFromPy(o, out, depth) : DictFromPy(o, out, depth);
  } else {
    // Tuples, sets and bytes end here, e.g. (1, 2) is refused.
    PyErr_SetString(PyExc_ValueError, "unsupported field value type; use JSON-like values");
    return false;
  }
  return true;
}

PyObject* FieldValueToPy(const json::Value& v) {
  using T = json::Value::Type;
  switch (v.type()) {
    case T::kNull:
      Py_RETURN_NONE;
    case T::kBool:
      return PyBool_FromLong(v.as_bool());
    case T::kUInt:
      // Above the signed range the value reads back as a float.
      if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) {
        // E.g. 2**64 - 1 reads back as 1.8446744073709552e+19.
        return PyFloat_FromDouble(static_cast<double>(v.as_uint()));
      }
      return PyLong_FromUnsignedLongLong(v.as_uint());
    case T::kInt:
      return PyLong_FromLongLong(v.as_int());
    case T::kDouble:
      return PyFloat_FromDouble(v.as_double());
    case T::kString:
      return Str(v.as_string());
    case T::kArray: {
      const json::Array& a = v.as_array();
      Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < a.size(); ++i) {
        // PyList_SET_ITEM steals item; on failure the list is released with its unfilled slots.
        PyObject* item = FieldValueToPy(a[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case T::kObject: {
      Ref dict = Ref::Steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, member] : v.as_object()) {  // stored sorted
        Ref k = Ref::Steal(Str(key));
        Ref item = Ref::Steal(FieldValueToPy(member));
        if (!k || !item || PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  // Reached only for a type outside those listed.
  Py_RETURN_NONE;
}

bool VectorFromPy(PyObject* o, StoredVector* out) {
  // str is excluded because it is a sequence; bytes is not, so b"\x01\x02" goes through the
  // sequence rule and gives [1.0, 2.0].
  if (!PyUnicode_Check(o) && PySequence_Check(o)) {
    Rule r = DenseFromBuffer(o, out);
    // The sequence rule runs only on kNoMatch; kError, e.g. a KeyboardInterrupt raised from
    // __float__, returns false with its exception.
    if (r == Rule::kNoMatch) r = DenseFromSequence(o, out);
    if (r != Rule::kNoMatch) return r == Rule::kMatched;
  }
  // Dicts do not pass PySequence_Check, so they reach this branch; its errors propagate without
  // the generic message.
  if (PyDict_Check(o)) return SparseFromDict(o, out);
  // Also reached by a sequence whose items are not all numbers.
  PyErr_SetString(PyExc_ValueError,
                  "vector must be a list/array of floats (dense) or a dict {str: float} (sparse)");
  return false;
}

PyObject* VectorToPy(const StoredVector& v) {
  struct Visitor {
    PyObject* operator()(const DenseF32& d) const { return FloatList(d); }
    // Quantized vectors come back as decoded float32 lists, so their values differ from those
    // originally written by the quantization error.
    PyObject* operator()(const DenseInt8& q) const { return FloatList(Decode(q)); }
    PyObject* operator()(const DenseFp16& q) const { return FloatList(Decode(q)); }
    PyObject* operator()(const DenseInt4& q) const { return FloatList(Decode(q)); }
    PyObject* operator()(const SparseVector& s) const { return SparseDict(s); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace tarn::py
