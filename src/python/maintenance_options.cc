// OptimizeOption, AddColumnOption and AlterColumnOption: the option objects
// of optimize, add_column and alter_column. Each keeps a `concurrency` that
// is accepted for compatibility and not used; OptimizeOption also selects
// the steps of optimize.
#include <iterator>
#include <mutex>

#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// ---- OptimizeOption ----------------------------------------------------------

const std::initializer_list<Param> kOptimizeOptionParams = {{"concurrency", "0"},
                                                            {"compact_docs", "False"},
                                                            {"sort_by_id", "False"},
                                                            {"prune_orphan_columns", "False"},
                                                            {"rebuild_ann_metadata", "True"},
                                                            {"checkpoint", "True"}};

// Instance layout of OptimizeOption. `concurrency` is kept only so its getter can return it. `rec`
// is the record that optimize reads through PyOptimizeOptionRecord. The getset table has no
// setters, so both are fixed once tp_new has filled them.
struct OptimizeOptionObject {
  PyObject_HEAD uint32_t concurrency;
  storage::OptimizeOptions rec;
};

// This cast is unchecked. Only pass an object already known to be an OptimizeOption, such as the
// result of tp_new, the self of a getter on that type, or an object that passed the type test in
// PyOptimizeOptionRecord.
OptimizeOptionObject* AsOptimize(PyObject* self) {
  return reinterpret_cast<OptimizeOptionObject*>(self);
}

// The step flags in the order of the parameter table after `concurrency`;
// a getter's closure points at its entry.
using StepFlag = bool storage::OptimizeOptions::*;
// Index i of this table lines up with parser slot a[i + 1], with kStepNames[i] and with
// StepClosure(i) in the getset table. For example, index 3 reads a[4] and sets
// rebuild_ann_metadata. Reordering one of these without the others pairs names with the wrong
// flags.
constexpr StepFlag kStepFlags[] = {
    &storage::OptimizeOptions::compact_docs,
    &storage::OptimizeOptions::sort_by_id,
    &storage::OptimizeOptions::prune_orphan_columns,
    &storage::OptimizeOptions::rebuild_ann_metadata,
    &storage::OptimizeOptions::checkpoint,
};
// These are passed to BoolArg as the argument name for its error messages, so they must be spelt
// as in kOptimizeOptionParams.
constexpr const char* kStepNames[] = {"compact_docs", "sort_by_id", "prune_orphan_columns",
                                      "rebuild_ann_metadata", "checkpoint"};
// This catches a length mismatch only; it does not check that the two tables are in the same
// order.
static_assert(std::size(kStepFlags) == std::size(kStepNames));

PyObject* optimize_option_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    // There is one slot per parameter, zeroed so that any parameter the caller leaves out stays
    // nullptr and is skipped below.
    PyObject* a[6] = {};
    if (!ParseTupleArgs("OptimizeOption", kOptimizeOptionParams, args, kwargs, a)) {
      return nullptr;
    }
    uint32_t concurrency = 0;
    if (a[0] != nullptr && !U32Arg("concurrency", a[0], &concurrency)) return nullptr;
    // A step flag the caller omits keeps the value the default-constructed record has.
    storage::OptimizeOptions rec;
    // BoolArg writes straight into the record member through the member pointer. The loop stops at
    // the first bad value, before anything has been allocated.
    for (size_t i = 0; i < std::size(kStepFlags); ++i) {
      PyObject* v = a[i + 1];
      if (v != nullptr && !BoolArg(kStepNames[i], v, &(rec.*kStepFlags[i]))) return nullptr;
    }
    // Allocation happens only after every argument has parsed, so a bad argument never leaves a
    // half-filled object.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    AsOptimize(self)->concurrency = concurrency;
    AsOptimize(self)->rec = rec;
    return self;
  });
}

PyObject* optimize_option_get_concurrency(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(AsOptimize(self)->concurrency);
}

// The closure is the address of a kStepFlags entry, and dereferencing it gives the member to read.
// For example, StepClosure(1) yields sort_by_id.
PyObject* optimize_option_get_step(PyObject* self, void* closure) {
  StepFlag flag = *static_cast<const StepFlag*>(closure);
  return PyBool_FromLong(AsOptimize(self)->rec.*flag);
}

// PyGetSetDef takes a non-const void*, hence the cast; the getter only reads through it.
void* StepClosure(int i) { return const_cast<StepFlag*>(&kStepFlags[i]); }

// No entry has a setter, so every attribute is read-only. The closure indices follow kStepFlags.
PyGetSetDef optimize_option_getset[] = {
    {"concurrency", optimize_option_get_concurrency, nullptr,
     "Accepted for compatibility; optimize runs single-threaded whatever it is.", nullptr},
    {"compact_docs", optimize_option_get_step, nullptr,
     "Keep only the last document of each id, at its own position.", StepClosure(0)},
    {"sort_by_id", optimize_option_get_step, nullptr,
     "Sort the documents by id (UTF-8 bytes, stable).", StepClosure(1)},
    {"prune_orphan_columns", optimize_option_get_step, nullptr,
     "Drop document values of columns the schema no longer has.", StepClosure(2)},
    {"rebuild_ann_metadata", optimize_option_get_step, nullptr,
     "Rebuild every vector index from the current documents.", StepClosure(3)},
    {"checkpoint", optimize_option_get_step, nullptr,
     "Write a checkpoint at the end; without it the changes stay in memory only.", StepClosure(4)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- AddColumnOption, AlterColumnOption ------------------------------------

const std::initializer_list<Param> kColumnOptionParams = {{"concurrency", "0"}};

struct ColumnOptionObject {
  PyObject_HEAD uint32_t concurrency;
};

// The two classes differ only in name; the name goes into parser messages.
template <const char* kName>
PyObject* column_option_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The two instantiations differ only in kName, which is used as the class name in parser
  // messages. It must be a namespace-scope char array to be a template argument.
  return Guard(type, [&]() -> PyObject* {
    // This stays nullptr when concurrency is omitted, leaving it at 0.
    PyObject* a[1] = {};
    if (!ParseTupleArgs(kName, kColumnOptionParams, args, kwargs, a)) return nullptr;
    uint32_t concurrency = 0;
    if (a[0] != nullptr && !U32Arg("concurrency", a[0], &concurrency)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<ColumnOptionObject*>(self)->concurrency = concurrency;
    return self;
  });
}

PyObject* column_option_get_concurrency(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<ColumnOptionObject*>(self)->concurrency);
}

PyGetSetDef column_option_getset[] = {
    {"concurrency", column_option_get_concurrency, nullptr,
     "Accepted for compatibility; the change runs single-threaded whatever it is.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- types -------------------------------------------------------------------

void option_dealloc(PyObject* self) {
  // The type is read before tp_free, because self's memory is gone afterwards. Each instance of a
  // heap type holds a reference to it, which is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// These are arrays rather than string literals so they can serve as template arguments as well as
// names for SignClass and AddHeapType.
constexpr char kAddColumnOptionName[] = "AddColumnOption";
constexpr char kAlterColumnOptionName[] = "AlterColumnOption";

PyType_Slot optimize_option_slots[] = {
    {Py_tp_doc, const_cast<char*>("Options of Collection.optimize: which maintenance steps run.")},
    {Py_tp_new, reinterpret_cast<void*>(optimize_option_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(option_dealloc)},
    {Py_tp_getset, optimize_option_getset},
    {0, nullptr},
};

PyType_Slot add_column_option_slots[] = {
    {Py_tp_doc, const_cast<char*>("Options of Collection.add_column.")},
    {Py_tp_new, reinterpret_cast<void*>(column_option_new<kAddColumnOptionName>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(option_dealloc)},
    {Py_tp_getset, column_option_getset},
    {0, nullptr},
};

PyType_Slot alter_column_option_slots[] = {
    {Py_tp_doc, const_cast<char*>("Options of Collection.alter_column.")},
    {Py_tp_new, reinterpret_cast<void*>(column_option_new<kAlterColumnOptionName>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(option_dealloc)},
    {Py_tp_getset, column_option_getset},
    {0, nullptr},
};

// IMMUTABLETYPE stops Python code from setting class attributes. Without Py_TPFLAGS_BASETYPE,
// these classes cannot be subclassed.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
PyType_Spec optimize_option_spec = {"tarn_native.OptimizeOption", sizeof(OptimizeOptionObject), 0,
                                    kFlags, optimize_option_slots};
PyType_Spec add_column_option_spec = {"tarn_native.AddColumnOption", sizeof(ColumnOptionObject), 0,
                                      kFlags, add_column_option_slots};
PyType_Spec alter_column_option_spec = {"tarn_native.AlterColumnOption", sizeof(ColumnOptionObject),
                                        0, kFlags, alter_column_option_slots};

}  // namespace

// The specs are process-wide statics, so SignClass runs once per process. The types themselves are
// built on every call, once per module object.
bool AddMaintenanceOptionTypes(PyObject* module) {
  static std::once_flag signed_once;
  std::call_once(signed_once, [] {
    SignClass(&optimize_option_spec, "OptimizeOption", kOptimizeOptionParams);
    SignClass(&add_column_option_spec, kAddColumnOptionName, kColumnOptionParams);
    SignClass(&alter_column_option_spec, kAlterColumnOptionName, kColumnOptionParams);
  });
  ModuleState* state = GetModuleState(module);
  state->OptimizeOption = AddHeapType(module, &optimize_option_spec, "OptimizeOption");
  // On the first failure this returns false. Any types already created stay in the state, where
  // module_clear releases them.
  if (state->OptimizeOption == nullptr) return false;
  state->AddColumnOption = AddHeapType(module, &add_column_option_spec, kAddColumnOptionName);
  if (state->AddColumnOption == nullptr) return false;
  state->AlterColumnOption = AddHeapType(module, &alter_column_option_spec, kAlterColumnOptionName);
  return state->AlterColumnOption != nullptr;
}

// This returns nullptr without setting a Python error for null, for a state whose type is not yet
// made, or for any object whose type is not exactly OptimizeOption. The pointer is valid only
// while o is alive.
const storage::OptimizeOptions* PyOptimizeOptionRecord(const ModuleState* state, PyObject* o) {
  if (o == nullptr || state->OptimizeOption == nullptr || !Py_IS_TYPE(o, state->OptimizeOption)) {
    return nullptr;
  }
  return &AsOptimize(o)->rec;
}

}  // namespace tarn::py
