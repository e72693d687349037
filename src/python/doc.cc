// Doc: an immutable Python object owning a converted core document, so that
// conversion errors surface at construction rather than at insert.
#include <mutex>
#include <new>

#include "core/model/json_forms.h"
#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// Parameter tables: the parser and the text signature both come from these.
const std::initializer_list<Param> kDocParams = {
    {"id"}, {"score", "None"}, {"vectors", "None"}, {"fields", "None"}};
// Parameter table for the four lookup methods; AddDocType hands it to SignMethods, which gives it
// only to methods taking arguments, so field_names and vector_names get an empty signature.
const std::initializer_list<Param> kNameParams = {{"name"}};

// The core Doc lives in place after the object header, and doc_spec sizes the object from
// sizeof(DocObject). tp_alloc only gives zeroed memory, so doc_alloc builds the Doc with placement
// new and doc_dealloc destroys it by hand.
struct DocObject {
  PyObject_HEAD Doc rec;
};

// Unchecked cast: callers must pass an object of the Doc type. PyDocRecord checks with
// PyObject_TypeCheck before calling it.
Doc& Rec(PyObject* self) { return reinterpret_cast<DocObject*>(self)->rec; }

PyObject* doc_alloc(PyTypeObject* type, Doc d) {
  // state->Doc is nullptr until AddDocType has created the type, or if creating it failed.
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "tarn_native.Doc is not initialised");
    return nullptr;
  }
  // If allocation fails, the moved-in Doc is destroyed with the parameter and nothing leaks.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&Rec(self)) Doc(std::move(d));
  return self;
}

void doc_dealloc(PyObject* self) {
  // Read before tp_free releases the memory. Each instance of a heap type holds a reference to its
  // type, so that reference is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  Rec(self).~Doc();
  type->tp_free(self);
  Py_DECREF(type);
}

// An omitted optional argument (nullptr) and an explicit None both mean "not given".
bool IsGiven(PyObject* o) { return o != nullptr && o != Py_None; }

// Snapshot of a dict's items, so that conversions running Python code
// cannot change what is being iterated. `name` is the argument's name.
PyObject* ItemsOf(const char* name, PyObject* o) {
  // Dict subclasses pass. Any other mapping raises, for example "argument 'fields': 'list' object
  // cannot be converted to 'dict'".
  if (!PyDict_Check(o)) {
    ArgumentError(name, CannotConvert(o, "dict"));
    return nullptr;
  }
  // New list of (key, value) tuples, stolen by the caller's Ref.
  return PyDict_Items(o);
}

// The key of an argument dict's item, as a string.
bool ItemKey(const char* name, PyObject* kv, std::string* out) {
  // kv is always a 2-tuple from PyDict_Items, so the unchecked access holds. A non-str key raises
  // through StrArg, already naming the argument.
  return StrArg(name, PyTuple_GET_ITEM(kv, 0), out);
}

// Converts every item of the snapshot in dict order, then sorts and deduplicates by name and
// replaces out's entries wholesale. If any item fails, out is left untouched.
bool VectorsFromPy(PyObject* o, NameMap<StoredVector>* out) {
  Ref items = Ref::Steal(ItemsOf("vectors", o));
  if (!items) return false;
  std::vector<std::pair<std::string, StoredVector>> entries(
      static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
    if (!ItemKey("vectors", kv, &entries[i].first)) return false;
    if (!VectorFromPy(PyTuple_GET_ITEM(kv, 1), &entries[i].second)) {
      // WrapArgumentError prefixes the pending error with "argument 'vectors': ". The key failure
      // above needs no wrap because StrArg already names the argument.
      return WrapArgumentError("vectors"), false;
    }
  }
  // Two str-subclass keys that both spell "x" survive as two entries. The stable sort keeps them
  // in dict order, so the later one wins.
  SortKeepLast(&entries);
  out->items() = std::move(entries);
  return true;
}

// Same shape as VectorsFromPy. Values go through FieldValueFromPy starting at depth 0, so the
// nesting limit counts from the field value itself.
bool FieldsFromPy(PyObject* o, NameMap<json::Value>* out) {
  Ref items = Ref::Steal(ItemsOf("fields", o));
  if (!items) return false;
  std::vector<std::pair<std::string, json::Value>> entries(
      static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
    if (!ItemKey("fields", kv, &entries[i].first)) return false;
    if (!FieldValueFromPy(PyTuple_GET_ITEM(kv, 1), &entries[i].second)) {
      return WrapArgumentError("fields"), false;
    }
  }
  SortKeepLast(&entries);
  out->items() = std::move(entries);
  return true;
}

// Arguments are converted in order: id, score, vectors, fields. The first failure returns with its
// exception. The object is allocated only after every conversion succeeds, so a failed
// construction never leaves a half-built Doc.
PyObject* doc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    // Zero-initialised, so an optional argument the parser leaves unset stays nullptr, which
    // IsGiven treats as absent.
    PyObject* a[4] = {};
    if (!ParseTupleArgs("Doc", kDocParams, args, kwargs, a)) return nullptr;
    Doc d;
    if (!StrArg("id", a[0], &d.id)) return nullptr;
    if (IsGiven(a[1])) {
      double score;
      if (!DoubleArg("score", a[1], &score)) return nullptr;
      d.score = score;
    }
    if (IsGiven(a[2]) && !VectorsFromPy(a[2], &d.vectors)) return nullptr;
    if (IsGiven(a[3]) && !FieldsFromPy(a[3], &d.fields)) return nullptr;
    return doc_alloc(type, std::move(d));
  });
}

PyObject* doc_repr(PyObject* self) {
  return Guard(self, [&] { return Str(DocRepr(Rec(self))); });
}

PyObject* doc_get_id(PyObject* self, void*) { return Str(Rec(self).id); }

// Absent score maps to None; any stored value becomes a Python float.
PyObject* doc_get_score(PyObject* self, void*) {
  const auto& score = Rec(self).score;
  if (!score) Py_RETURN_NONE;
  return PyFloat_FromDouble(*score);
}

// Builds a new dict on every call, so changing the returned dict never changes the Doc. On any
// failure the partly built dict is released and the pending exception stands.
template <class T, class F>
PyObject* NameMapToDict(const NameMap<T>& m, F convert) {
  Ref dict = Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : m) {
    Ref k = Ref::Steal(Str(name));
    Ref v = Ref::Steal(convert(value));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Names come in the NameMap's iteration order.
template <class T>
PyObject* NameList(const NameMap<T>& m) {
  Ref list = Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& entry : m) {
    Ref k = Ref::Steal(Str(entry.first));
    if (!k || PyList_Append(list.get(), k.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* doc_get_fields(PyObject* self, void*) {
  return Guard(self, [&] { return NameMapToDict(Rec(self).fields, FieldValueToPy); });
}

PyObject* doc_get_vectors(PyObject* self, void*) {
  return Guard(self, [&] { return NameMapToDict(Rec(self).vectors, VectorToPy); });
}

// Parses the single `name` argument of a lookup method.
bool NameArg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             std::string* name) {
  // Single-slot array matching kNameParams.
  PyObject* a[1] = {};
  return ParseArgs(fname, kNameParams, args, nargs, kwnames, a) && StrArg("name", a[0], name);
}

PyObject* doc_has_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string name;
    if (!NameArg("has_field", args, nargs, kwnames, &name)) return nullptr;
    // Presence means Find returns non-null, so a field holding a JSON null still counts as
    // present.
    return PyBool_FromLong(Rec(self).fields.Find(name) != nullptr);
  });
}

PyObject* doc_has_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string name;
    if (!NameArg("has_vector", args, nargs, kwnames, &name)) return nullptr;
    return PyBool_FromLong(Rec(self).vectors.Find(name) != nullptr);
  });
}

PyObject* doc_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string name;
    if (!NameArg("field", args, nargs, kwnames, &name)) return nullptr;
    const json::Value* v = Rec(self).fields.Find(name);
    // An absent name gives None; has_field tells absence apart from a stored value.
    if (v == nullptr) Py_RETURN_NONE;
    return FieldValueToPy(*v);
  });
}

PyObject* doc_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string name;
    if (!NameArg("vector", args, nargs, kwnames, &name)) return nullptr;
    const StoredVector* v = Rec(self).vectors.Find(name);
    if (v == nullptr) Py_RETURN_NONE;
    return VectorToPy(*v);
  });
}

PyObject* doc_field_names(PyObject* self, PyObject*) {
  return Guard(self, [&] { return NameList(Rec(self).fields); });
}

PyObject* doc_vector_names(PyObject* self, PyObject*) {
  return Guard(self, [&] { return NameList(Rec(self).vectors); });
}

// Casting through void(*)(void) stores a fastcall function in a PyCFunction slot. The
// METH_FASTCALL | METH_KEYWORDS flags tell Python the real signature.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// Not const: SignMethods rewrites each ml_doc in place, once per process.
PyMethodDef doc_methods[] = {
    {"has_field", FASTCALL(doc_has_field), METH_FASTCALL | METH_KEYWORDS,
     "Whether a field of this name is present (a null value "
     "counts)."},
    {"has_vector", FASTCALL(doc_has_vector), METH_FASTCALL | METH_KEYWORDS,
     "Whether a vector of this name is present."},
    {"field_names", doc_field_names, METH_NOARGS, "Names of the fields, in no particular order."},
    {"vector_names", doc_vector_names, METH_NOARGS,
     "Names of the vectors, in no particular order."},
    {"field", FASTCALL(doc_field), METH_FASTCALL | METH_KEYWORDS,
     "The field's value, or None when absent."},
    {"vector", FASTCALL(doc_vector), METH_FASTCALL | METH_KEYWORDS,
     "The vector (list of floats or dict of str to float), or None "
     "when absent."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so every attribute is read-only.
PyGetSetDef doc_getset[] = {
    {"id", doc_get_id, nullptr, "Document id.", nullptr},
    {"score", doc_get_score, nullptr, "Similarity score, or None.", nullptr},
    {"fields", doc_get_fields, nullptr, "A new dict of field name to value.", nullptr},
    {"vectors", doc_get_vectors, nullptr, "A new dict of vector name to vector.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// SignClass replaces the Py_tp_doc body with a docstring whose first line is the text signature.
PyType_Slot doc_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing document object.")},
    {Py_tp_new, reinterpret_cast<void*>(doc_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(doc_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(doc_repr)},
    {Py_tp_methods, doc_methods},
    {Py_tp_getset, doc_getset},
    {0, nullptr},
};

// The type's attributes cannot be set from Python, and without Py_TPFLAGS_BASETYPE it cannot be
// subclassed.
PyType_Spec doc_spec = {"tarn_native.Doc", sizeof(DocObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, doc_slots};

}  // namespace

// Signing runs once because the static tables are shared by every module object. The type itself
// is created once per module and stored in that module's state.
bool AddDocType(PyObject* module) {
  static std::once_flag signed_once;
  std::call_once(signed_once, [] {
    SignClass(&doc_spec, "Doc", kDocParams);
    SignMethods(doc_methods, kNameParams);
  });
  ModuleState* state = GetModuleState(module);
  state->Doc = AddHeapType(module, &doc_spec, "Doc");
  return state->Doc != nullptr;
}

// Wraps a core Doc for Python. If the module's Doc type is missing, doc_alloc raises RuntimeError.
PyObject* NewPyDoc(const ModuleState* state, Doc doc) {
  return Guard(state, [&] { return doc_alloc(state->Doc, std::move(doc)); });
}

// Returns nullptr without raising for anything that is not a Doc. The pointer stays valid only
// while o is alive.
const Doc* PyDocRecord(const ModuleState* state, PyObject* o) {
  if (o == nullptr || state->Doc == nullptr || !PyObject_TypeCheck(o, state->Doc)) {
    return nullptr;
  }
  return &Rec(o);
}

}  // namespace tarn::py
