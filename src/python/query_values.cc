// Query and VectorQuery: a query's source, parameters and filters,
// converted and checked when constructed so that the query methods only
// copy engine records. Query vectors are refused when they hold NaN or
// infinite components, which would make every score of the ranking
// meaningless.
#include "python/query_values.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/filter/filter.h"
#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// Builds the Query and VectorQuery Python classes, whose instances hold a query::Query record that
// is constructed in place only after every argument has converted. query_new converts its eight
// arguments in kQueryParams order and stops at the first failure; the module state supplies the
// parameter and Fts types it checks against. vector_query_new issues a DeprecationWarning and then
// converts only the first three. After that the record is only read: getters build fresh Python
// values from it on each access, has_id, has_vector, has_fts and _validate inspect it, and
// PyQueryRecord lends a pointer to it. The positions in this list are the indexes of a[] in
// query_new.
const std::initializer_list<Param> kQueryParams = {
    {"field_name"},    {"id", "None"},  {"vector", "None"}, {"sparse_vector", "None"},
    {"param", "None"}, {"fts", "None"}, {"filter", "None"}, {"filter_expr", "None"}};
const std::initializer_list<Param> kVectorQueryParams = {
    {"field_name"}, {"id", "None"}, {"vector", "None"}};

constexpr const char kNonFiniteVector[] = "query vector must not contain NaN or infinite values";
constexpr const char kNonFiniteSparse[] =
    "query sparse_vector must not contain NaN or infinite values";

struct QueryObject {
  PyObject_HEAD query::Query rec;
};

query::Query& Rec(PyObject* self) { return reinterpret_cast<QueryObject*>(self)->rec; }

// A missing argument and an explicit None are treated alike, so every optional argument of Query
// defaults to None.
bool IsGiven(PyObject* o) { return o != nullptr && o != Py_None; }

// ---- vector ----------------------------------------------------------------

// 'f' or 'd' in native byte order, else 0.
char NativeFloatKind(const char* fmt, Py_ssize_t itemsize) {
  // Accepts an optional byte-order prefix and then exactly one format character; e.g. on a
  // little-endian host '<f' with itemsize 4 gives 'f', while '>d', '2f' and 'ff' give 0 and send
  // the buffer to the item path.
  if (fmt == nullptr) return 0;
  constexpr bool kLittle = std::endian::native == std::endian::little;
  if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') {
    char order = *fmt++;
    if ((order == '<' && !kLittle) || ((order == '>' || order == '!') && kLittle)) return 0;
  }
  if (fmt[0] == 0 || fmt[1] != 0) return 0;
  if (fmt[0] == 'f' && itemsize == 4) return 'f';
  if (fmt[0] == 'd' && itemsize == 8) return 'd';
  return 0;
}

enum class Outcome { kDone, kNotApplicable, kError };

// One pass out of a 1-D float32/float64 buffer (numpy arrays, array.array)
// straight into the 64-bit components; other layouts take the item path.
Outcome VectorFromBuffer(PyObject* o, std::vector<double>* out) {
  // Objects without the buffer protocol, such as lists, go straight to the item path.
  if (!PyObject_CheckBuffer(o)) return Outcome::kNotApplicable;
  Py_buffer view;
  // PyBUF_RECORDS_RO asks for format, shape and strides, so strided or reversed views are read
  // where they lie.
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) {
    // An ordinary exception only means this object cannot be read as a buffer, so the item path is
    // tried; anything outside Exception, such as KeyboardInterrupt, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return Outcome::kError;
    PyErr_Clear();
    return Outcome::kNotApplicable;
  }
  char kind = NativeFloatKind(view.format, view.itemsize);
  Outcome result = Outcome::kNotApplicable;
  // Only a one-dimensional, non-indirect buffer of native float32 or float64 is read here; e.g. a
  // 2-D array or an int32 array returns kNotApplicable after its view is released.
  if (view.ndim == 1 && kind != 0 && view.suboffsets == nullptr) {
    const auto n = static_cast<size_t>(view.shape[0]);
    const Py_ssize_t stride = view.strides[0];
    const char* base = static_cast<const char*>(view.buf);
    out->resize(n);
    for (size_t i = 0; i < n; ++i) {
      // The stride is signed and may be negative, so the offset stays in Py_ssize_t; memcpy reads
      // each item without assuming alignment.
      const char* p = base + static_cast<Py_ssize_t>(i) * stride;
      if (kind == 'f') {
        float f;
        std::memcpy(&f, p, 4);
        (*out)[i] = f;
      } else {
        std::memcpy(&(*out)[i], p, 8);
      }
    }
    result = Outcome::kDone;
  }
  // Once obtained, the view is released on both outcomes.
  PyBuffer_Release(&view);
  return result;
}

bool VectorFromItems(const char* name, PyObject* o, std::vector<double>* out) {
  std::vector<Ref> items;
  if (!SequenceArg(name, o, &items)) return false;
  out->resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // PyFloat_AsDouble accepts objects with __float__ or __index__; -1.0 is also a real value, so
    // only a pending exception marks failure.
    double d = PyFloat_AsDouble(items[i].get());
    if (d == -1.0 && PyErr_Occurred()) return WrapArgumentError(name), false;
    (*out)[i] = d;
  }
  return true;
}

// Components are narrowed to 32 bits before scoring, so a finite double
// beyond the float range is as harmful as an infinity.
bool AllFiniteAsFloat(const std::vector<double>& v) {
  // An empty vector passes; e.g. 1e39 is finite as a double but above FLT_MAX (about 3.4e38), so
  // it is refused like an infinity.
  for (double d : v) {
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return false;
  }
  return true;
}

// An empty sequence gives a present but empty vector, which has_vector reports as absent and
// _validate still counts as given.
bool QueryVectorArg(const char* name, PyObject* o, std::optional<std::vector<double>>* out) {
  if (!IsGiven(o)) return true;
  // A str would otherwise be read as a sequence of one-character strings.
  if (PyUnicode_Check(o)) return ArgumentError(name, kStrAsSequence), false;
  std::vector<double> v;
  Outcome r = VectorFromBuffer(o, &v);
  if (r == Outcome::kError) return false;
  if (r == Outcome::kNotApplicable && !VectorFromItems(name, o, &v)) return false;
  if (!AllFiniteAsFloat(v)) {
    PyErr_SetString(PyExc_ValueError, kNonFiniteVector);
    return false;
  }
  *out = std::move(v);
  return true;
}

// ---- the other arguments ---------------------------------------------------

// A snapshot of a dict argument's items; conversions may run Python code.
PyObject* DictItems(const char* name, PyObject* o) {
  // The items list is a snapshot, so code run while converting a key or value cannot change what
  // is iterated.
  if (!PyDict_Check(o)) return ArgumentError(name, CannotConvert(o, "dict"));
  return PyDict_Items(o);
}

bool SparseVectorArg(PyObject* o, std::optional<NameMap<double>>* out) {
  if (!IsGiven(o)) return true;
  Ref items = Ref::Steal(DictItems("sparse_vector", o));
  if (!items) return false;
  std::vector<std::pair<std::string, double>> entries;
  entries.reserve(static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), i);
    std::string key;
    if (!StrArg("sparse_vector", PyTuple_GET_ITEM(kv, 0), &key)) return false;
    double w = PyFloat_AsDouble(PyTuple_GET_ITEM(kv, 1));
    if (w == -1.0 && PyErr_Occurred()) return WrapArgumentError("sparse_vector"), false;
    // Weights need only be finite doubles; unlike dense vectors, no float32 range check is made.
    if (!std::isfinite(w)) {
      PyErr_SetString(PyExc_ValueError, kNonFiniteSparse);
      return false;
    }
    entries.emplace_back(std::move(key), w);
  }
  SortKeepLast(&entries);
  out->emplace();
  (*out)->items() = std::move(entries);
  return true;
}

bool EqualityMapArg(PyObject* o, std::optional<NameMap<json::Value>>* out) {
  if (!IsGiven(o)) return true;
  Ref items = Ref::Steal(DictItems("filter", o));
  if (!items) return false;
  // Entries are sized up front and filled in place; a value FieldValueFromPy cannot convert is
  // reported as a filter argument error.
  std::vector<std::pair<std::string, json::Value>> entries(
      static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
    if (!StrArg("filter", PyTuple_GET_ITEM(kv, 0), &entries[i].first)) return false;
    if (!FieldValueFromPy(PyTuple_GET_ITEM(kv, 1), &entries[i].second)) {
      return WrapArgumentError("filter"), false;
    }
  }
  SortKeepLast(&entries);
  out->emplace();
  (*out)->items() = std::move(entries);
  return true;
}

bool ParamArg(const ModuleState* state, PyObject* o, std::optional<json::Value>* out) {
  if (!IsGiven(o)) return true;
  json::Value map;
  // QueryParamMap sets no exception for a foreign object, so the ValueError is set here; e.g. a
  // plain dict passed as param fails this way.
  if (!QueryParamMap(state, o, &map)) {
    PyErr_SetString(PyExc_ValueError, "unsupported query param type");
    return false;
  }
  *out = std::move(map);
  return true;
}

bool FtsArg(const ModuleState* state, PyObject* o, std::optional<query::FtsRequest>* out) {
  if (!IsGiven(o)) return true;
  // Only an Fts of this module's class is accepted; both of its strings are copied into the
  // request.
  const FtsRecord* fts = PyFtsRecord(state, o);
  if (fts == nullptr) return ArgumentError("fts", CannotConvert(o, "Fts")), false;
  *out = query::FtsRequest{fts->query_string, fts->match_string};
  return true;
}

// Blank text is stored as absent; other text must parse now, so that a
// query never fails later on its own expression.
bool FilterExprArg(PyObject* o, std::optional<std::string>* out) {
  std::optional<std::string> text;
  if (!OptStrArg("filter_expr", o, &text)) return false;
  return CheckFilter(text, out);
}

// Shared by Query and VectorQuery, whose instances have the same layout and the same dealloc.
PyObject* query_alloc(PyTypeObject* type, query::Query rec) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&Rec(self)) query::Query(std::move(rec));
  return self;
}

PyObject* query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[8] = {};
    if (!ParseTupleArgs("Query", kQueryParams, args, kwargs, a)) return nullptr;
    // The state is fetched before conversion because param and fts are recognised by this module's
    // own types.
    const ModuleState* state = StateOfType(type);
    if (state == nullptr) return nullptr;
    query::Query q;
    // Conversion stops at the first argument that fails, with its exception set, and the partly
    // filled q is discarded.
    if (!StrArg("field_name", a[0], &q.field_name) || !OptStrArg("id", a[1], &q.id) ||
        !QueryVectorArg("vector", a[2], &q.vector) || !SparseVectorArg(a[3], &q.sparse_vector) ||
        !ParamArg(state, a[4], &q.param) || !FtsArg(state, a[5], &q.fts) ||
        !EqualityMapArg(a[6], &q.filter) || !FilterExprArg(a[7], &q.filter_expr)) {
      return nullptr;
    }
    return query_alloc(type, std::move(q));
  });
}

void query_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The record was placement-constructed by query_alloc, so its destructor is run explicitly
  // before the memory is freed.
  Rec(self).~Query();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- Query properties and methods ------------------------------------------

PyObject* OptStr(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return Str(*s);
}

PyObject* query_get_field_name(PyObject* self, void*) {
  return Guard(self, [&] { return Str(Rec(self).field_name); });
}

PyObject* query_get_id(PyObject* self, void*) {
  return Guard(self, [&] { return OptStr(Rec(self).id); });
}

PyObject* query_get_filter_expr(PyObject* self, void*) {
  return Guard(self, [&] { return OptStr(Rec(self).filter_expr); });
}

PyObject* query_get_vector(PyObject* self, void*) {
  return Guard(self, [&]() -> PyObject* {
    const auto& v = Rec(self).vector;
    if (!v) Py_RETURN_NONE;
    // Each access builds a new list, so changing the list does not change the query; on a failure
    // part way, the Ref frees the partial list.
    Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(v->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < v->size(); ++i) {
      PyObject* f = PyFloat_FromDouble((*v)[i]);
      if (f == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    return list.release();
  });
}

PyObject* query_get_sparse_vector(PyObject* self, void*) {
  return Guard(self, [&]() -> PyObject* {
    const auto& sv = Rec(self).sparse_vector;
    if (!sv) Py_RETURN_NONE;
    Ref dict = Ref::Steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, w] : *sv) {
      Ref k = Ref::Steal(Str(key));
      Ref f = Ref::Steal(PyFloat_FromDouble(w));
      if (!k || !f || PyDict_SetItem(dict.get(), k.get(), f.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

bool HasVector(const query::Query& q) {
  // Presence alone is not enough: vector=[] or sparse_vector={} counts as no vector.
  return (q.vector && !q.vector->empty()) || (q.sparse_vector && !q.sparse_vector->empty());
}

bool HasFts(const query::Query& q) {
  // An Fts whose two strings are both absent or empty does not count.
  if (!q.fts) return false;
  return (q.fts->query_string && !q.fts->query_string->empty()) ||
         (q.fts->match_string && !q.fts->match_string->empty());
}

PyObject* query_has_id(PyObject* self, PyObject*) {
  // Only presence is tested, so an id of '' still counts.
  return PyBool_FromLong(Rec(self).id.has_value());
}

PyObject* query_has_vector(PyObject* self, PyObject*) {
  return PyBool_FromLong(HasVector(Rec(self)));
}

PyObject* query_has_fts(PyObject* self, PyObject*) { return PyBool_FromLong(HasFts(Rec(self))); }

// The checks run in order and only the first failure is reported; e.g. an empty field_name is
// reported even when id and vector are also both set. The id check tests presence, so id together
// with vector=[] is refused, while the fts check uses HasVector's non-empty test.
PyObject* query_validate(PyObject* self, PyObject*) {
  const query::Query& q = Rec(self);
  const char* error = nullptr;
  if (q.field_name.empty()) {
    error = "Field name cannot be empty";
  } else if (q.id && (q.vector || q.sparse_vector)) {
    error = "Cannot provide id with vector or sparse_vector";
  } else if (HasFts(q) && (q.id || HasVector(q))) {
    error = "Cannot combine fts with vector search fields (id/vector)";
  }
  if (error == nullptr) Py_RETURN_NONE;
  PyErr_SetString(PyExc_ValueError, error);
  return nullptr;
}

PyGetSetDef query_getset[] = {
    {"field_name", query_get_field_name, nullptr, "Name of the column to search.", nullptr},
    {"id", query_get_id, nullptr, "Id of the document whose vector is the query, or None.",
     nullptr},
    {"vector", query_get_vector, nullptr, "Dense query vector (list of floats), or None.", nullptr},
    {"sparse_vector", query_get_sparse_vector, nullptr,
     "Sparse query vector (dict of str to float), or None.", nullptr},
    {"filter_expr", query_get_filter_expr, nullptr, "Filter expression, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef query_methods[] = {
    {"has_id", query_has_id, METH_NOARGS, "Whether an id is given."},
    {"has_vector", query_has_vector, METH_NOARGS,
     "Whether a non-empty vector or sparse_vector is given."},
    {"has_fts", query_has_fts, METH_NOARGS,
     "Whether fts carries a non-empty query_string or match_string."},
    {"_validate", query_validate, METH_NOARGS,
     "Checks that the sources of the query go together; raises ValueError if not."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot query_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing single-query object.\n\n"
                                  "Supports dense, sparse, or id-based query sources.")},
    {Py_tp_new, reinterpret_cast<void*>(query_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_dealloc)},
    {Py_tp_getset, query_getset},
    {Py_tp_methods, query_methods},
    {0, nullptr},
};

PyType_Spec query_spec = {"tarn_native.Query", sizeof(QueryObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, query_slots};

// ---- VectorQuery -----------------------------------------------------------

PyObject* vector_query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    // The warning comes before parsing; when warnings are turned into errors, Warn fails and no
    // object is made.
    if (!Warn("VectorQuery is deprecated; use Query instead.", PyExc_DeprecationWarning)) {
      return nullptr;
    }
    PyObject* a[3] = {};
    if (!ParseTupleArgs("VectorQuery", kVectorQueryParams, args, kwargs, a)) return nullptr;
    // Only field_name, id and vector are read, so the record's param, fts and filters stay empty.
    query::Query q;
    if (!StrArg("field_name", a[0], &q.field_name) || !OptStrArg("id", a[1], &q.id) ||
        !QueryVectorArg("vector", a[2], &q.vector)) {
      return nullptr;
    }
    return query_alloc(type, std::move(q));
  });
}

PyType_Slot vector_query_slots[] = {
    {Py_tp_doc, const_cast<char*>("Backward-compatible alias class for query usage.\n\n"
                                  "Deprecated: use `Query` directly.")},
    {Py_tp_new, reinterpret_cast<void*>(vector_query_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_dealloc)},
    {0, nullptr},
};

PyType_Spec vector_query_spec = {"tarn_native.VectorQuery", sizeof(QueryObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, vector_query_slots};

}  // namespace

// Signing edits the static specs and the method table that every module instance shares, so
// call_once runs it once per process, while the types are created for each module; if creating
// Query fails, VectorQuery is not attempted.
bool AddQueryTypes(PyObject* module) {
  static std::once_flag signed_once;
  std::call_once(signed_once, [] {
    SignClass(&query_spec, "Query", kQueryParams);
    SignMethods(query_methods, {});
    SignClass(&vector_query_spec, "VectorQuery", kVectorQueryParams);
  });
  ModuleState* state = GetModuleState(module);
  state->Query = AddHeapType(module, &query_spec, "Query");
  if (state->Query == nullptr) return false;
  state->VectorQuery = AddHeapType(module, &vector_query_spec, "VectorQuery");
  return state->VectorQuery != nullptr;
}

const query::Query* PyQueryRecord(const ModuleState* state, PyObject* o) {
  // A null o or an unregistered Query type yields nullptr; the returned pointer borrows from o and
  // is valid only while o is alive.
  if (o == nullptr || state->Query == nullptr || !PyObject_TypeCheck(o, state->Query)) {
    return nullptr;
  }
  return &Rec(o);
}

}  // namespace tarn::py
