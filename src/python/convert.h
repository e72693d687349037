// What the value-class files share beyond bindings.h and args.h: a few more
// argument converters, the index-parameter hook, and the records behind the
// schema and Fts classes.
#ifndef TARN_PYTHON_CONVERT_H_
#define TARN_PYTHON_CONVERT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/bindings.h"

namespace tarn::py {

// Scalar parameters beyond args.h, in its manner: a TypeError becomes
// "argument '{name}': {reason}", other errors pass through.
bool DoubleArg(const char* name, PyObject* o, double* out);  // anything float() takes
// DoubleArg for a value kept in a JSON map, which has no NaN or infinity:
// those raise ValueError.
bool FiniteArg(const char* name, PyObject* o, double* out);
bool U32Arg(const char* name, PyObject* o, uint32_t* out);  // int or __index__
// None gives nullopt; otherwise a str.
bool OptStrArg(const char* name, PyObject* o, std::optional<std::string>* out);

// Index-parameter object -> its JSON form (an object, keys sorted): an
// instance of one of the eight index-parameter classes gives its map; any
// other object raises ValueError "unsupported index_param type".
bool IndexParamFromPy(const ModuleState* state, PyObject* o, json::Value* out);

// Sorts name/value entries by name in byte order; of entries with the same
// name (str subclasses may hash apart yet spell alike) the last one is kept.
template <class T>
void SortKeepLast(std::vector<std::pair<std::string, T>>* items) {
  std::stable_sort(items->begin(), items->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i + 1 < items->size() && (*items)[i].first == (*items)[i + 1].first) continue;
    if (out != i) (*items)[out] = std::move((*items)[i]);
    ++out;
  }
  items->erase(items->begin() + static_cast<std::ptrdiff_t>(out), items->end());
}

// Field and vector schema instances (schema.cc).
PyObject* NewPyFieldSchema(const ModuleState* state, const FieldSchema& f);
PyObject* NewPyVectorSchema(const ModuleState* state, const VectorSchema& v);
// nullptr when not a FieldSchema / VectorSchema of this module.
const FieldSchema* PyFieldSchemaRecord(const ModuleState* state, PyObject* o);
const VectorSchema* PyVectorSchemaRecord(const ModuleState* state, PyObject* o);

// The two optional strings of an Fts instance (fts.cc).
struct FtsRecord {
  std::optional<std::string> query_string;
  std::optional<std::string> match_string;
};
// nullptr when not an Fts of this module.
const FtsRecord* PyFtsRecord(const ModuleState* state, PyObject* o);

// Text signatures from parameter tables, so that the parser and the
// signature cannot disagree. SignClass turns the Py_tp_doc slot of `spec`
// (holding the docstring body) into ClassDoc(name, params, body);
// SignMethods does the same with MethodDoc for every method of the table,
// those taking arguments taking `params`. Both leave signed texts alone, so
// running them again is harmless. Call before creating the type.
void SignClass(PyType_Spec* spec, const char* name, std::initializer_list<Param> params);
void SignMethods(PyMethodDef* methods, std::initializer_list<Param> params);

// Heap type from a PyType_Spec, bound to the module, with `name` added
// to the module and __all__. Returns nullptr with an exception set.
PyTypeObject* AddHeapType(PyObject* module, PyType_Spec* spec, const char* name);

}  // namespace tarn::py

#endif  // TARN_PYTHON_CONVERT_H_
