// Module entry: multi-phase initialisation, the module state's life cycle
// (traverse, clear, free) and the building of tarn_native's contents in
// their published order.
#include <array>
#include <tuple>

#include "python/bindings.h"

namespace tarn::py {

int VisitStateMembers(ModuleState* state, int (*visit)(PyObject** slot, void* arg), void* arg) {
  auto slot = [](auto*& member) { return reinterpret_cast<PyObject**>(&member); };
  ModuleState* s = state;
  const auto scalars = std::to_array<PyObject**>({
      slot(s->IndexOption),
      slot(s->OptimizeOption),
      slot(s->AddColumnOption),
      slot(s->AlterColumnOption),
      slot(s->Doc),
      slot(s->FieldSchema),
      slot(s->VectorSchema),
      slot(s->CollectionSchema),
      slot(s->CollectionOption),
      slot(s->CollectionStats),
      slot(s->Fts),
      slot(s->Query),
      slot(s->VectorQuery),
      slot(s->StatusCode),
      slot(s->Status),
      slot(s->StatusWithCollection),
      slot(s->StatusWithDocs),
      slot(s->StatusWithDoc),
      slot(s->StatusWithCount),
      slot(s->StatusWithStats),
      slot(s->Collection),
      slot(s->ReRanker),
      slot(s->RrfReRanker),
      slot(s->WeightedReRanker),
      slot(s->CallbackReRanker),
      slot(s->PanicException),
      slot(s->str_rerank),
  });
  // Every member is one object pointer, listed above or in an array below;
  // a member added to ModuleState and not here fails this check.
  static_assert(sizeof(ModuleState) ==
                sizeof(PyObject*) * (std::tuple_size_v<decltype(scalars)> + kEnumNamespaceCount +
                                     kIndexParamClassCount + kQueryParamClassCount));
  for (auto*& t : s->EnumNamespaces) {
    if (int r = visit(slot(t), arg)) return r;
  }
  for (auto*& t : s->IndexParams) {
    if (int r = visit(slot(t), arg)) return r;
  }
  for (auto*& t : s->QueryParams) {
    if (int r = visit(slot(t), arg)) return r;
  }
  for (PyObject** member : scalars) {
    if (int r = visit(member, arg)) return r;
  }
  return 0;
}

bool AddToModule(PyObject* module, const char* name, PyObject* obj) {
  if (PyModule_AddObjectRef(module, name, obj) < 0) return false;
  PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");  // borrowed
  if (all == nullptr || !PyList_Check(all)) {
    PyErr_SetString(PyExc_SystemError, "tarn_native.__all__ is missing");
    return false;
  }
  Ref text = Ref::Steal(PyUnicode_FromString(name));
  return text && PyList_Append(all, text.get()) == 0;
}

PyTypeObject* AddHeapType(PyObject* module, PyType_Spec* spec, const char* name) {
  PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (type == nullptr) return nullptr;
  if (!AddToModule(module, name, type)) {
    Py_DECREF(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* NoConstructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Ref name = Ref::Steal(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

namespace {

constexpr const char kModuleDoc[] = "Module initialization for `tarn_native` Python extension.";

bool AddPanicException(PyObject* module) {
  // Deliberately outside __all__: it is the binding layer's, not part of the API.
  PyObject* exc = PyErr_NewExceptionWithDoc(
      "tarn_native.PanicException",
      "Raised when tarn_native fails internally; derives from BaseException so that "
      "`except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  if (exc == nullptr) return false;
  GetModuleState(module)->PanicException = exc;  // the state's reference
  return PyModule_AddObjectRef(module, "PanicException", exc) == 0;
}

bool AddDiskAnnConstants(PyObject* module) {
  static const struct {
    const char* name;
    long value;
  } kConstants[] = {
      {"DISKANN_PLUGIN_OK", 0},
      {"DISKANN_PLUGIN_UNSUPPORTED_PLATFORM", -1},
      {"DISKANN_PLUGIN_LIBAIO_MISSING", -2},
      {"DISKANN_PLUGIN_DLOPEN_FAILED", -3},
  };
  for (const auto& c : kConstants) {
    Ref value = Ref::Steal(PyLong_FromLong(c.value));
    if (!value || !AddToModule(module, c.name, value.get())) return false;
  }
  return true;
}

bool AddDocListAlias(PyObject* module) {
  Ref name = Ref::Steal(PyUnicode_FromString("builtins"));
  if (!name) return false;
  Ref builtins = Ref::Steal(PyImport_Import(name.get()));
  if (!builtins) return false;
  Ref list = Ref::Steal(PyObject_GetAttrString(builtins.get(), "list"));
  if (!list) return false;
  PyObject* doc = reinterpret_cast<PyObject*>(GetModuleState(module)->Doc);
  Ref alias = Ref::Steal(PyObject_GetItem(list.get(), doc));
  return alias && AddToModule(module, "DocList", alias.get());
}

bool AddCachedObjects(PyObject* module) {
  ModuleState* state = GetModuleState(module);
  state->str_rerank = PyUnicode_InternFromString("rerank");
  return state->str_rerank != nullptr;
}

bool ExecBody(PyObject* module) {
  if (!AddCachedObjects(module)) return false;
  Ref all = Ref::Steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  if (!AddPanicException(module)) return false;

  // 1. functions
  if (!AddLifecycleFunctions(module)) return false;
  if (!AddConfigFunctions(module)) return false;
  if (!AddTextFunctions(module)) return false;
  if (!AddDiskAnnFunctions(module)) return false;

  // 2. integer constants
  if (!AddDiskAnnConstants(module)) return false;

  // 3. classes
  if (!AddEnumNamespaces(module)) return false;
  for (const char* name :
       {"InvertIndexParam", "FlatIndexParam", "HnswIndexParam", "IVFIndexParam"}) {
    if (!AddIndexParamType(module, name)) return false;
  }
  if (!AddQueryParamType(module, "HnswQueryParam")) return false;
  if (!AddQueryParamType(module, "IVFQueryParam")) return false;
  if (!AddIndexParamType(module, "FtsIndexParam")) return false;
  if (!AddQueryParamType(module, "FtsQueryParam")) return false;
  if (!AddIndexParamType(module, "DiskAnnIndexParam")) return false;
  if (!AddQueryParamType(module, "DiskAnnQueryParam")) return false;
  if (!AddIndexParamType(module, "VamanaIndexParam")) return false;
  if (!AddQueryParamType(module, "VamanaQueryParam")) return false;
  if (!AddIndexParamType(module, "HnswRabitqIndexParam")) return false;
  if (!AddQueryParamType(module, "HnswRabitqQueryParam")) return false;
  if (!AddDocType(module)) return false;
  if (!AddSchemaTypes(module)) return false;
  if (!AddCollectionOptionType(module)) return false;
  if (!AddIndexOptionType(module)) return false;
  if (!AddMaintenanceOptionTypes(module)) return false;
  if (!AddCollectionStatsType(module)) return false;
  if (!AddStatusTypes(module)) return false;
  if (!AddCollectionType(module)) return false;
  if (!AddFtsType(module)) return false;
  if (!AddQueryTypes(module)) return false;
  if (!AddRerankerTypes(module)) return false;

  // 4. alias
  return AddDocListAlias(module);
}

int module_exec(PyObject* module) {
  PyObject* ok = Guard(module, [&]() -> PyObject* { return ExecBody(module) ? Py_None : nullptr; });
  return ok != nullptr ? 0 : -1;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = GetModuleState(module);
  if (state == nullptr) return 0;  // not executed yet
  struct Visitor {
    visitproc visit;
    void* arg;
  } v{visit, arg};
  return VisitStateMembers(
      state,
      [](PyObject** slot, void* p) -> int {
        auto* v = static_cast<Visitor*>(p);
        return *slot != nullptr ? v->visit(*slot, v->arg) : 0;  // Py_VISIT
      },
      &v);
}

int module_clear(PyObject* module) {
  ModuleState* state = GetModuleState(module);
  if (state == nullptr) return 0;
  return VisitStateMembers(
      state,
      [](PyObject** slot, void*) -> int {
        Py_CLEAR(*slot);
        return 0;
      },
      nullptr);
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // Every Python object of the binding lives in its module's state, and the
    // process-wide parts (the core's collection and lock registries, worker
    // pool and configuration, the binding's docstring store and the DiskANN
    // flag) hold no Python object and have locks of their own rather than
    // relying on the GIL. The core's worker threads never call into Python,
    // and a user's reranker callback runs on the calling thread in the
    // caller's interpreter. So each interpreter may have its own GIL.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarn_native",        // m_name
    kModuleDoc,           // m_doc
    sizeof(ModuleState),  // m_size
    nullptr,              // m_methods: added by AddLifecycleFunctions in order
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace tarn::py

PyMODINIT_FUNC PyInit_tarn_native(void) { return PyModuleDef_Init(&tarn::py::module_def); }
