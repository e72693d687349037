// The state of one tarn_native module object: every type object, the
// exception class and the cached Python objects of that module. Nothing
// Python is kept anywhere else, so each module object (one per interpreter,
// or more when a module is loaded again from its spec) has its own classes.
//
// A function reaches the state through the object it was called on: a module
// function through its module argument (GetModuleState), a method, getter or
// tp_new through the class of `self` or the `type` argument (StateOf,
// StateOfType), which walks that class's MRO to the module that made it.
#ifndef TARN_PYTHON_MODULE_STATE_H_
#define TARN_PYTHON_MODULE_STATE_H_

#include "python/pyutil.h"

namespace tarn::py {

// Sizes of the class families kept in arrays.
inline constexpr int kEnumNamespaceCount = 6;    // DataType .. LogType (enums.cc)
inline constexpr int kIndexParamClassCount = 8;  // InvertIndexParam .. (index_params.cc)
inline constexpr int kQueryParamClassCount = 6;  // HnswQueryParam .. (query_params.cc)

struct ModuleState {
  // enum-like namespaces (enums.cc), in the order the module adds them
  PyTypeObject* EnumNamespaces[kEnumNamespaceCount];
  // index parameters (index_params.cc), in the order of their class table
  PyTypeObject* IndexParams[kIndexParamClassCount];
  PyTypeObject* IndexOption;
  // options of optimize and the column changes (maintenance_options.cc)
  PyTypeObject* OptimizeOption;
  PyTypeObject* AddColumnOption;
  PyTypeObject* AlterColumnOption;
  // query parameters (query_params.cc), in the order of their class table
  PyTypeObject* QueryParams[kQueryParamClassCount];
  // value classes (doc.cc, schema.cc, option.cc, fts.cc, stats.cc, query_values.cc)
  PyTypeObject* Doc;
  PyTypeObject* FieldSchema;
  PyTypeObject* VectorSchema;
  PyTypeObject* CollectionSchema;
  PyTypeObject* CollectionOption;
  PyTypeObject* CollectionStats;
  PyTypeObject* Fts;
  PyTypeObject* Query;
  PyTypeObject* VectorQuery;
  // statuses (status.cc)
  PyTypeObject* StatusCode;
  PyTypeObject* Status;
  PyTypeObject* StatusWithCollection;
  PyTypeObject* StatusWithDocs;
  PyTypeObject* StatusWithDoc;
  PyTypeObject* StatusWithCount;
  PyTypeObject* StatusWithStats;
  // handle (collection.cc)
  PyTypeObject* Collection;
  // rerankers (rerank.cc)
  PyTypeObject* ReRanker;
  PyTypeObject* RrfReRanker;
  PyTypeObject* WeightedReRanker;
  PyTypeObject* CallbackReRanker;
  // internal-failure exception (derives from BaseException; module.cc)
  PyObject* PanicException;
  // cached objects
  PyObject* str_rerank;  // interned "rerank", the method a custom reranker is called by
};

// The definition of the module (module.cc), which PyType_GetModuleByDef
// looks for.
extern PyModuleDef module_def;

// The state of a tarn_native module object.
inline ModuleState* GetModuleState(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module that made `type` or one of its bases; nullptr
// with TypeError when there is none (a foreign class).
inline ModuleState* StateOfType(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &module_def);  // borrowed
  return module != nullptr ? GetModuleState(module) : nullptr;
}

// The state behind an instance of one of the module's classes.
inline ModuleState* StateOf(PyObject* self) { return StateOfType(Py_TYPE(self)); }

// Visits every member of the state, as a PyObject** slot, in declaration
// order; stops at and returns the first non-zero result (module.cc uses it
// for traverse and clear).
int VisitStateMembers(ModuleState* state, int (*visit)(PyObject** slot, void* arg), void* arg);

}  // namespace tarn::py

#endif  // TARN_PYTHON_MODULE_STATE_H_
