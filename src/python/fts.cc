// Fts: the full-text source of a query, a query string or a match string.
#include <mutex>
#include <new>

#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// The parser and the text signature both come from this table.
const std::initializer_list<Param> kFtsParams = {{"query_string", "None"},
                                                 {"match_string", "None"}};

struct FtsObject {
  PyObject_HEAD FtsRecord rec;
};

FtsRecord& Rec(PyObject* self) { return reinterpret_cast<FtsObject*>(self)->rec; }

// Runs the record's destructor by hand, because tp_free only releases the memory. The type is read
// before the free and released after it, since each instance of a heap type holds a reference to
// its type.
void fts_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Rec(self).~FtsRecord();
  type->tp_free(self);
  Py_DECREF(type);
}

// Parses, converts and validates everything before tp_alloc, so a bad argument never leaves a
// half-built object behind. For example, Fts() gives both strings as None, Fts(query_string="a")
// sets only the first, and Fts(query_string="a", match_string="b") raises ValueError.
PyObject* fts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    // Zero-initialised, so an argument the caller left out stays nullptr and is skipped by the
    // conversions below, keeping its default of an empty optional.
    PyObject* a[2] = {};
    if (!ParseTupleArgs("Fts", kFtsParams, args, kwargs, a)) return nullptr;
    FtsRecord r;
    if ((a[0] && !OptStrArg("query_string", a[0], &r.query_string)) ||
        (a[1] && !OptStrArg("match_string", a[1], &r.match_string))) {
      return nullptr;
    }
    // The two sources are mutually exclusive; at most one of them may be set.
    if (r.query_string && r.match_string) {
      PyErr_SetString(PyExc_ValueError, "Cannot provide both query_string and match_string");
      return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // tp_alloc only hands back zeroed memory, so the record is constructed in place here;
    // fts_dealloc relies on it being live.
    new (&Rec(self)) FtsRecord(std::move(r));
    return self;
  });
}

// An absent optional becomes None, otherwise a new Python str.
PyObject* OptStr(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return Str(*s);
}

PyObject* fts_get_query_string(PyObject* self, void*) { return OptStr(Rec(self).query_string); }
PyObject* fts_get_match_string(PyObject* self, void*) { return OptStr(Rec(self).match_string); }

PyGetSetDef fts_getset[] = {
    {"query_string", fts_get_query_string, nullptr, "Query text, or None.", nullptr},
    {"match_string", fts_get_match_string, nullptr, "Match text, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fts_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing FTS placeholder query options.")},
    {Py_tp_new, reinterpret_cast<void*>(fts_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fts_dealloc)},
    {Py_tp_getset, fts_getset},
    {0, nullptr},
};

PyType_Spec fts_spec = {"tarn_native.Fts", sizeof(FtsObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, fts_slots};

}  // namespace

// fts_spec is a single static shared by every module object, so its signature is attached only
// once even if the module is initialised again. Each module still registers its own type in its
// state, which PyFtsRecord later checks against.
bool AddFtsType(PyObject* module) {
  static std::once_flag signed_once;
  std::call_once(signed_once, [] { SignClass(&fts_spec, "Fts", kFtsParams); });
  ModuleState* state = GetModuleState(module);
  state->Fts = AddHeapType(module, &fts_spec, "Fts");
  return state->Fts != nullptr;
}

// Returns nullptr, without raising, for a null object, a module whose Fts type was never
// registered, or an object of another type. The pointer stays valid only as long as `o` is alive.
const FtsRecord* PyFtsRecord(const ModuleState* state, PyObject* o) {
  if (o == nullptr || state->Fts == nullptr || !PyObject_TypeCheck(o, state->Fts)) {
    return nullptr;
  }
  return &Rec(o);
}

}  // namespace tarn::py
