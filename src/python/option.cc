// CollectionOption: the per-collection settings given to create_and_open and
// open. Three of its keywords are accepted but not applied; passing them
// anything but their defaults warns instead of failing.
#include <mutex>
#include <new>
#include <string>

#include "core/storage/lifecycle.h"
#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// The parser and the text signature both come from this table.
const std::initializer_list<Param> kOptionParams = {
    {"read_only", "False"}, {"enable_mmap", "True"}, {"index_cache_size", "0"},
    {"max_doc_id", "0"},    {"segment_num", "0"},    {"latency_mode", "False"}};

// `rec` is a C++ object living inside memory from tp_alloc. It is built with placement new in
// option_alloc and destroyed by hand in option_dealloc.
struct OptionObject {
  PyObject_HEAD storage::CollectionOptions rec;
};

// This cast is unchecked, so callers must already know self is a CollectionOption.
storage::CollectionOptions& Rec(PyObject* self) {
  return reinterpret_cast<OptionObject*>(self)->rec;
}

// A null type raises RuntimeError instead of crashing. This covers NewPyOption being called before
// AddCollectionOptionType set the state's slot, or after the state was cleared. `o` is copied into
// the new object.
PyObject* option_alloc(PyTypeObject* type, const storage::CollectionOptions& o) {
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "tarn_native.CollectionOption is not initialised");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&Rec(self)) storage::CollectionOptions(o);
  return self;
}

// The record's destructor must run before tp_free releases its memory. The type is read first
// because self is invalid afterwards.
void option_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Rec(self).~CollectionOptions();
  type->tp_free(self);
  Py_DECREF(type);
}

// This lists the ignored fields that were given non-default values. For example,
// index_cache_size=5 and latency_mode=True produce "index_cache_size, latency_mode". It returns
// true without warning when none were set; otherwise it returns Warn's result, and false makes
// option_new fail.
bool WarnIgnored(uint64_t index_cache_size, uint64_t max_doc_id, bool latency_mode) {
  std::string names;
  auto add = [&names](const char* n) {
    if (!names.empty()) names += ", ";
    names += n;
  };
  if (index_cache_size != 0) add("index_cache_size");
  if (max_doc_id != 0) add("max_doc_id");
  if (latency_mode) add("latency_mode");
  if (names.empty()) return true;
  std::string msg =
      "CollectionOption: the following fields are accepted for API compatibility but are not "
      "yet applied in tarn-native: " +
      names + ". They will be ignored.";
  return Warn(msg.c_str());
}

PyObject* option_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[6] = {};
    if (!ParseTupleArgs("CollectionOption", kOptionParams, args, kwargs, a)) {
      return nullptr;
    }
    storage::CollectionOptions o;
    // These three values are parsed into locals only to decide on the warning; they are never
    // stored in the record.
    uint64_t index_cache_size = 0;
    uint64_t max_doc_id = 0;
    bool latency_mode = false;
    // The || chain stops at the first argument that fails to convert, leaving that converter's
    // error set.
    if ((a[0] && !BoolArg("read_only", a[0], &o.read_only)) ||
        (a[1] && !BoolArg("enable_mmap", a[1], &o.enable_mmap)) ||
        (a[2] && !U64Arg("index_cache_size", a[2], &index_cache_size)) ||
        (a[3] && !U64Arg("max_doc_id", a[3], &max_doc_id)) ||
        (a[4] && !U32Arg("segment_num", a[4], &o.segment_num)) ||
        (a[5] && !BoolArg("latency_mode", a[5], &latency_mode))) {
      return nullptr;
    }
    // Validation runs before WarnIgnored, so a bad segment_num fails with ValueError and no
    // warning is emitted.
    if (Status st = storage::ValidateSegmentNum(o.segment_num); !st.ok()) {
      PyErr_SetString(PyExc_ValueError, st.message().c_str());
      return nullptr;
    }
    if (!WarnIgnored(index_cache_size, max_doc_id, latency_mode)) return nullptr;
    return option_alloc(type, o);
  });
}

PyObject* option_get_read_only(PyObject* self, void*) {
  return PyBool_FromLong(Rec(self).read_only);
}
PyObject* option_get_enable_mmap(PyObject* self, void*) {
  return PyBool_FromLong(Rec(self).enable_mmap);
}
PyObject* option_get_segment_num(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(Rec(self).segment_num);
}

// Only the three fields that the record keeps are exposed, and all are read-only.
PyGetSetDef option_getset[] = {
    {"segment_num", option_get_segment_num, nullptr,
     "Document segment count of the snapshot (0: one docs.json).", nullptr},
    {"read_only", option_get_read_only, nullptr, "Whether the handle refuses writes.", nullptr},
    {"enable_mmap", option_get_enable_mmap, nullptr, "Kept for compatibility; changes nothing.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot option_slots[] = {
    {Py_tp_doc, const_cast<char*>("Per-collection options for create_and_open and open.")},
    {Py_tp_new, reinterpret_cast<void*>(option_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(option_dealloc)},
    {Py_tp_getset, option_getset},
    {0, nullptr},
};

PyType_Spec option_spec = {"tarn_native.CollectionOption", sizeof(OptionObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, option_slots};

}  // namespace

bool AddCollectionOptionType(PyObject* module) {
  static std::once_flag signed_once;
  // The spec is a process-wide static, so it is signed once, while the type is created for each
  // module object.
  std::call_once(signed_once, [] { SignClass(&option_spec, "CollectionOption", kOptionParams); });
  ModuleState* state = GetModuleState(module);
  state->CollectionOption = AddHeapType(module, &option_spec, "CollectionOption");
  return state->CollectionOption != nullptr;
}

// This builds a new CollectionOption of this module's class holding a copy of o.
PyObject* NewPyOption(const ModuleState* state, const storage::CollectionOptions& o) {
  return Guard(state, [&] { return option_alloc(state->CollectionOption, o); });
}

// PyObject_TypeCheck also accepts subclasses. A mismatch, a null object or an uninitialised slot
// returns nullptr with no Python error set.
const storage::CollectionOptions* PyOptionRecord(const ModuleState* state, PyObject* o) {
  if (o == nullptr || state->CollectionOption == nullptr ||
      !PyObject_TypeCheck(o, state->CollectionOption)) {
    return nullptr;
  }
  return &Rec(o);
}

}  // namespace tarn::py
