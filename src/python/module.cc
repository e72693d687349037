// Module entry: builds tarn_native's contents in their published order.
#include "python/bindings.h"

namespace tarn::py {

// Every heap type is created once per module execution and kept for the
// process: instances of an earlier execution may still be alive.
Types g_types;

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
  g_types.PanicException = exc;  // owned for the process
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
  Ref alias = Ref::Steal(PyObject_GetItem(list.get(), reinterpret_cast<PyObject*>(g_types.Doc)));
  return alias && AddToModule(module, "DocList", alias.get());
}

bool ExecBody(PyObject* module) {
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
  // OptimizeOption, AddColumnOption and AlterColumnOption are added here.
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
  PyObject* ok = Guard([&]() -> PyObject* { return ExecBody(module) ? Py_None : nullptr; });
  return ok != nullptr ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The heap types live in process-wide storage, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarn_native",  // m_name
    kModuleDoc,     // m_doc
    0,              // m_size: no per-module state
    nullptr,        // m_methods: added by AddLifecycleFunctions in order
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarn::py

PyMODINIT_FUNC PyInit_tarn_native(void) { return PyModuleDef_Init(&tarn::py::module_def); }
