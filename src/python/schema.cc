// FieldSchema, VectorSchema and CollectionSchema: immutable Python objects
// owning their core records, validated when constructed.
#include <mutex>
#include <new>

#include "core/model/json_forms.h"
#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// Parameter tables: the parser and the text signature both come from these.
const std::initializer_list<Param> kFieldSchemaParams = {
    {"name"}, {"data_type"}, {"nullable", "False"}, {"index_param", "None"}};
const std::initializer_list<Param> kVectorSchemaParams = {
    {"name"}, {"data_type"}, {"dimension", "0"}, {"index_param", "None"}};
const std::initializer_list<Param> kCollectionSchemaParams = {
    {"name"}, {"fields", "None"}, {"vectors", "None"}};
const std::initializer_list<Param> kNameParams = {{"name"}};

// One Python object type per record; the record is built before the object
// exists, so a failed constructor leaves nothing behind.
template <class R>
struct RecordObject {
  // PyObject_HEAD comes first, so a PyObject* to an instance can be cast to RecordObject<R>*; rec
  // is raw storage until record_alloc constructs it.
  PyObject_HEAD R rec;
};

template <class R>
R& Rec(PyObject* self) {
  // This performs an unchecked cast. It is valid only for objects whose type came from a spec
  // sized as RecordObject<R>; callers holding arbitrary objects go through RecordOf instead.
  return reinterpret_cast<RecordObject<R>*>(self)->rec;
}

template <class R>
PyObject* record_alloc(PyTypeObject* type, R rec) {
  // type is null when AddSchemaTypes has not stored this type in the module state, or stopped
  // before reaching it.
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "tarn_native schema types are not initialised");
    return nullptr;
  }
  // For a heap type, tp_alloc zero-fills the instance and takes a reference to the type, which
  // record_dealloc gives back.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Placement new constructs R in the zeroed storage. The record is moved in only after allocation
  // succeeded, so a failed allocation leaves no half-built object to clean up.
  new (&Rec<R>(self)) R(std::move(rec));
  return self;
}

template <class R>
void record_dealloc(PyObject* self) {
  // The type is read before tp_free, since self's memory is gone afterwards.
  PyTypeObject* type = Py_TYPE(self);
  // tp_free releases raw memory only, so the record's destructor must run first to free what the
  // record owns.
  Rec<R>(self).~R();
  type->tp_free(self);
  // This drops the type reference taken by tp_alloc. It comes last so the type stays alive while
  // its instance is being torn down.
  Py_DECREF(type);
}

template <class R>
const R* RecordOf(PyObject* o, PyTypeObject* type) {
  // This returns null rather than raising for a null object, an unset type or an object of another
  // type, so each caller picks its own error message.
  if (o == nullptr || type == nullptr || !PyObject_TypeCheck(o, type)) return nullptr;
  return &Rec<R>(o);
}

// The data-type code must name a data type of the wanted category.
bool CheckDataType(uint32_t code, bool vector, DataType* out) {
  // DataTypeFromCode rejects unknown codes. The category check then splits the known ones: for
  // example, a vector code passed with vector=false fails with the FieldSchema message.
  std::optional<DataType> t = DataTypeFromCode(code);
  if (!t) {
    PyErr_Format(PyExc_ValueError, "unsupported DataType value: %u", code);
    return false;
  }
  if (IsVectorType(*t) != vector) {
    PyErr_SetString(PyExc_ValueError, vector
                                          ? "VectorSchema must use a vector data type"
                                          : "FieldSchema must use a scalar (non-vector) data type");
    return false;
  }
  *out = *t;
  return true;
}

bool IndexParamArg(const ModuleState* state, PyObject* o, std::optional<json::Value>* out) {
  // Absent or None means no index: *out is left as the caller's default and the call still
  // succeeds.
  if (o == nullptr || o == Py_None) return true;
  json::Value v;
  // A conversion failure is passed on through WrapArgumentError with the argument name
  // index_param.
  if (!IndexParamFromPy(state, o, &v)) {
    WrapArgumentError("index_param");
    return false;
  }
  *out = std::move(v);
  return true;
}

PyObject* IndexParamToPy(const std::optional<json::Value>& p) {
  // An unset parameter map reads back as None, matching the None that IndexParamArg accepts.
  if (!p) Py_RETURN_NONE;
  return FieldValueToPy(*p);
}

// ---- FieldSchema ----

PyObject* field_schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    // The slots follow kFieldSchemaParams order. The array is zero-filled so that an optional
    // argument that was not passed stays null.
    PyObject* a[4] = {};
    if (!ParseTupleArgs("FieldSchema", kFieldSchemaParams, args, kwargs, a)) return nullptr;
    FieldSchema f;
    uint32_t code;
    if (!StrArg("name", a[0], &f.name) || !U32Arg("data_type", a[1], &code)) return nullptr;
    // Nullable is left unset when it was not passed, which keeps the record's default.
    if (a[2] != nullptr && !BoolArg("nullable", a[2], &f.nullable)) return nullptr;
    // The module state is needed before the index parameters, because IndexParamFromPy converts
    // with it.
    const ModuleState* state = StateOfType(type);
    if (state == nullptr) return nullptr;
    // The || short-circuits: index_param is converted only after the data type has passed the
    // scalar check.
    if (!CheckDataType(code, false, &f.data_type) || !IndexParamArg(state, a[3], &f.index_param)) {
      return nullptr;
    }
    // This is reached only with a fully checked record; every earlier return leaves no Python
    // object behind.
    return record_alloc(type, std::move(f));
  });
}

PyObject* field_schema_get_name(PyObject* self, void*) { return Str(Rec<FieldSchema>(self).name); }
PyObject* field_schema_get_data_type(PyObject* self, void*) {
  // The enum is exposed as its numeric code, the same kind of value the constructor's data_type
  // takes.
  return PyLong_FromUnsignedLong(static_cast<uint32_t>(Rec<FieldSchema>(self).data_type));
}
PyObject* field_schema_get_nullable(PyObject* self, void*) {
  return PyBool_FromLong(Rec<FieldSchema>(self).nullable);
}
PyObject* field_schema_get_index_param(PyObject* self, void*) {
  return Guard(self, [&] { return IndexParamToPy(Rec<FieldSchema>(self).index_param); });
}

// No entry has a setter, so every attribute is read-only, matching a record that never changes
// after construction.
PyGetSetDef field_schema_getset[] = {
    {"name", field_schema_get_name, nullptr, "Field name.", nullptr},
    {"data_type", field_schema_get_data_type, nullptr, "DataType code.", nullptr},
    {"nullable", field_schema_get_nullable, nullptr, "Whether the field may be null.", nullptr},
    {"index_param", field_schema_get_index_param, nullptr,
     "Index parameters as a dict, or None when the field has no index.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_init, so all checking happens in tp_new and an instance never exists
// half-built.
PyType_Slot field_schema_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing scalar field schema.")},
    {Py_tp_new, reinterpret_cast<void*>(field_schema_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<FieldSchema>)},
    {Py_tp_getset, field_schema_getset},
    {0, nullptr},
};

// The basic size covers the record. Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so
// RecordOf's type check matches exactly this type.
PyType_Spec field_schema_spec = {"tarn_native.FieldSchema", sizeof(RecordObject<FieldSchema>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, field_schema_slots};

// ---- VectorSchema ----

PyObject* vector_schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[4] = {};
    if (!ParseTupleArgs("VectorSchema", kVectorSchemaParams, args, kwargs, a)) return nullptr;
    VectorSchema v;
    uint32_t code;
    if (!StrArg("name", a[0], &v.name) || !U32Arg("data_type", a[1], &code)) return nullptr;
    // Dimension keeps the record's default when omitted; the parameter table advertises that
    // default as 0.
    if (a[2] != nullptr && !U32Arg("dimension", a[2], &v.dimension)) return nullptr;
    const ModuleState* state = StateOfType(type);
    if (state == nullptr) return nullptr;
    // This follows the same order as for fields but passes vector=true, so scalar codes are
    // rejected here.
    if (!CheckDataType(code, true, &v.data_type) || !IndexParamArg(state, a[3], &v.index_param)) {
      return nullptr;
    }
    return record_alloc(type, std::move(v));
  });
}

PyObject* vector_schema_get_name(PyObject* self, void*) {
  return Str(Rec<VectorSchema>(self).name);
}
PyObject* vector_schema_get_data_type(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(static_cast<uint32_t>(Rec<VectorSchema>(self).data_type));
}
PyObject* vector_schema_get_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(Rec<VectorSchema>(self).dimension);
}
PyObject* vector_schema_get_index_param(PyObject* self, void*) {
  // The full map, build results (graph, centroids, postings) included.
  return Guard(self, [&]() -> PyObject* {
    // The map is built from the whole record through IndexParamJson, not from index_param alone,
    // so it can hold more than the constructor received. A null result reads back as None.
    json::Value full = IndexParamJson(Rec<VectorSchema>(self));
    if (full.is_null()) Py_RETURN_NONE;
    return FieldValueToPy(full);
  });
}

PyGetSetDef vector_schema_getset[] = {
    {"name", vector_schema_get_name, nullptr, "Vector name.", nullptr},
    {"data_type", vector_schema_get_data_type, nullptr, "DataType code.", nullptr},
    {"dimension", vector_schema_get_dimension, nullptr, "Dimension; 0 when not fixed.", nullptr},
    {"index_param", vector_schema_get_index_param, nullptr,
     "Index parameters as a dict, or None when the vector has no index.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot vector_schema_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing vector field schema.")},
    {Py_tp_new, reinterpret_cast<void*>(vector_schema_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<VectorSchema>)},
    {Py_tp_getset, vector_schema_getset},
    {0, nullptr},
};

PyType_Spec vector_schema_spec = {"tarn_native.VectorSchema", sizeof(RecordObject<VectorSchema>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                                  vector_schema_slots};

// ---- CollectionSchema ----

// `o` is None, one schema object, or a list of them; copies the records in
// order. The messages name the argument and the class it wants.
template <class R>
bool SchemaListArg(PyObject* o, PyTypeObject* type, const char* arg, const char* cls,
                   std::vector<R>* out) {
  // None or absent yields no records and success; out is left unchanged.
  if (o == nullptr || o == Py_None) return true;
  // A single schema object counts as a one-element list: fields=f gives the same records as
  // fields=[f].
  if (const R* one = RecordOf<R>(o, type)) {
    out->push_back(*one);
    return true;
  }
  // Only lists are accepted, so a tuple of schemas fails here with the message naming arg and cls.
  if (!PyList_Check(o)) {
    PyErr_Format(PyExc_ValueError, "%s must be a %s or a list of %s objects", arg, cls, cls);
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    // PyList_GET_ITEM borrows the item, and the record is copied before the next iteration, so no
    // reference to it is kept.
    const R* r = RecordOf<R>(PyList_GET_ITEM(o, i), type);
    // This stops at the first foreign item. Records already pushed stay in out, but the caller
    // then returns without building the CollectionSchema.
    if (r == nullptr) {
      PyErr_Format(PyExc_ValueError, "each item in %s must be a %s", arg, cls);
      return false;
    }
    out->push_back(*r);
  }
  return true;
}

PyObject* collection_schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[3] = {};
    if (!ParseTupleArgs("CollectionSchema", kCollectionSchemaParams, args, kwargs, a)) {
      return nullptr;
    }
    // The state is fetched first because SchemaListArg checks items against the FieldSchema and
    // VectorSchema types stored in it.
    const ModuleState* state = StateOfType(type);
    if (state == nullptr) return nullptr;
    CollectionSchema s;
    if (!StrArg("name", a[0], &s.name) ||
        !SchemaListArg(a[1], state->FieldSchema, "fields", "FieldSchema", &s.fields) ||
        !SchemaListArg(a[2], state->VectorSchema, "vectors", "VectorSchema", &s.vectors)) {
      return nullptr;
    }
    // Validate sees the complete record, name and both lists. A false result raises ValueError
    // with the uniqueness message.
    if (!s.Validate()) {
      PyErr_SetString(PyExc_ValueError,
                      "schema validate failed: field/vector names must be unique");
      return nullptr;
    }
    return record_alloc(type, std::move(s));
  });
}

PyObject* collection_schema_get_name(PyObject* self, void*) {
  return Str(Rec<CollectionSchema>(self).name);
}

// This builds a new Python list with one new wrapper per record, in record order. Each getter call
// makes fresh copies, so edits to a returned list never reach the schema.
template <class R>
PyObject* CopiesOf(PyObject* self, const std::vector<R>& records,
                   PyObject* (*make)(const ModuleState*, const R&)) {
  const ModuleState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  // The list is pre-sized, its slots start empty, and each slot is filled exactly once below.
  Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    // On failure the list has not been released, so it stays owned by list when this returns.
    PyObject* item = make(state, records[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals item's reference, so no decref follows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  // release() passes the list's reference to the caller only after every slot is filled.
  return list.release();
}

PyObject* collection_schema_get_fields(PyObject* self, void*) {
  return Guard(
      self, [&] { return CopiesOf(self, Rec<CollectionSchema>(self).fields, NewPyFieldSchema); });
}

PyObject* collection_schema_get_vectors(PyObject* self, void*) {
  return Guard(
      self, [&] { return CopiesOf(self, Rec<CollectionSchema>(self).vectors, NewPyVectorSchema); });
}

bool NameArg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             std::string* name) {
  // Arguments are parsed in the vectorcall form, matching METH_FASTCALL | METH_KEYWORDS in the
  // method table.
  PyObject* a[1] = {};
  return ParseArgs(fname, kNameParams, args, nargs, kwnames, a) && StrArg("name", a[0], name);
}

PyObject* collection_schema_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string name;
    if (!NameArg("field", args, nargs, kwnames, &name)) return nullptr;
    // A missing name is not an error: a null lookup result becomes None.
    const FieldSchema* f = Rec<CollectionSchema>(self).FindField(name);
    if (f == nullptr) Py_RETURN_NONE;
    const ModuleState* state = StateOf(self);
    // The found record is copied into a new FieldSchema object, so the caller never holds a
    // pointer into this collection's record.
    return state != nullptr ? NewPyFieldSchema(state, *f) : nullptr;
  });
}

PyObject* collection_schema_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string name;
    if (!NameArg("vector", args, nargs, kwnames, &name)) return nullptr;
    const VectorSchema* v = Rec<CollectionSchema>(self).FindVector(name);
    if (v == nullptr) Py_RETURN_NONE;
    const ModuleState* state = StateOf(self);
    return state != nullptr ? NewPyVectorSchema(state, *v) : nullptr;
  });
}

// Casting through a plain function pointer lets a fastcall function sit in the PyCFunction slot;
// the METH_FASTCALL flags tell CPython which signature to call it with.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef collection_schema_methods[] = {
    {"field", FASTCALL(collection_schema_field), METH_FASTCALL | METH_KEYWORDS,
     "A copy of the field schema with this name, or None."},
    {"vector", FASTCALL(collection_schema_vector), METH_FASTCALL | METH_KEYWORDS,
     "A copy of the vector schema with this name, or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef collection_schema_getset[] = {
    {"name", collection_schema_get_name, nullptr, "Collection name.", nullptr},
    {"fields", collection_schema_get_fields, nullptr, "Copies of the field schemas, in order.",
     nullptr},
    {"vectors", collection_schema_get_vectors, nullptr, "Copies of the vector schemas, in order.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot collection_schema_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing collection schema.")},
    {Py_tp_new, reinterpret_cast<void*>(collection_schema_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<CollectionSchema>)},
    {Py_tp_methods, collection_schema_methods},
    {Py_tp_getset, collection_schema_getset},
    {0, nullptr},
};

PyType_Spec collection_schema_spec = {
    "tarn_native.CollectionSchema", sizeof(RecordObject<CollectionSchema>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, collection_schema_slots};

}  // namespace

bool AddSchemaTypes(PyObject* module) {
  // The specs and the method table are static and shared by every module instance, so their
  // signatures are attached once even if the module is initialised again.
  static std::once_flag signed_once;
  std::call_once(signed_once, [] {
    SignClass(&field_schema_spec, "FieldSchema", kFieldSchemaParams);
    SignClass(&vector_schema_spec, "VectorSchema", kVectorSchemaParams);
    SignClass(&collection_schema_spec, "CollectionSchema", kCollectionSchemaParams);
    SignMethods(collection_schema_methods, kNameParams);
  });
  // The three types are stored in the module state, where the constructors, RecordOf callers and
  // NewPy* helpers look them up.
  ModuleState* state = GetModuleState(module);
  state->FieldSchema = AddHeapType(module, &field_schema_spec, "FieldSchema");
  // Each failure returns at once and leaves the later types unset; record_alloc reports an unset
  // type as a RuntimeError.
  if (state->FieldSchema == nullptr) return false;
  state->VectorSchema = AddHeapType(module, &vector_schema_spec, "VectorSchema");
  if (state->VectorSchema == nullptr) return false;
  state->CollectionSchema = AddHeapType(module, &collection_schema_spec, "CollectionSchema");
  return state->CollectionSchema != nullptr;
}

PyObject* NewPyFieldSchema(const ModuleState* state, const FieldSchema& f) {
  // record_alloc takes the record by value, so f is copied and the new object owns its own record.
  return Guard(state, [&] { return record_alloc(state->FieldSchema, f); });
}

PyObject* NewPyVectorSchema(const ModuleState* state, const VectorSchema& v) {
  return Guard(state, [&] { return record_alloc(state->VectorSchema, v); });
}

PyObject* NewPySchema(const ModuleState* state, const CollectionSchema& s) {
  return Guard(state, [&] { return record_alloc(state->CollectionSchema, s); });
}

const FieldSchema* PyFieldSchemaRecord(const ModuleState* state, PyObject* o) {
  // The returned pointer points into o's storage and stays valid only while o is alive. It is null
  // for anything that is not a FieldSchema object.
  return RecordOf<FieldSchema>(o, state->FieldSchema);
}

const VectorSchema* PyVectorSchemaRecord(const ModuleState* state, PyObject* o) {
  return RecordOf<VectorSchema>(o, state->VectorSchema);
}

const CollectionSchema* PySchemaRecord(const ModuleState* state, PyObject* o) {
  return RecordOf<CollectionSchema>(o, state->CollectionSchema);
}

}  // namespace tarn::py
