// The enum-like namespaces: classes without instances whose attributes are
// plain ints, declared in a fixed order.
#include <iterator>
#include <vector>

#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// One int attribute of a namespace.
struct Member {
  const char* name;
  long value;
};

struct Namespace {
  const char* name;
  // Passed as the spec name, so it sets the type's __module__ and __qualname__.
  const char* qualified;  // type name with its module, "tarn_native.Name"
  const char* doc;
  std::vector<Member> members;
};

// Position matters: AddEnumNamespaces stores entry i in EnumNamespaces[i], and a static_assert
// checks the count. Values need not be ascending or unique; for example WARN and WARNING are both
// 2, and ARRAY_STRING 41 follows ARRAY_DOUBLE 48.
const Namespace kNamespaces[] = {
    // in the order the module adds them
    {"DataType",
     "tarn_native.DataType",
     "Python enum-like namespace for core `DataType` numeric constants.",
     {{"UNDEFINED", 0},
      {"BINARY", 1},
      {"STRING", 2},
      {"BOOL", 3},
      {"INT32", 4},
      {"INT64", 5},
      {"UINT32", 6},
      {"UINT64", 7},
      {"FLOAT", 8},
      {"DOUBLE", 9},
      {"VECTOR_FP16", 22},
      {"VECTOR_FP32", 23},
      {"VECTOR_FP64", 24},
      {"VECTOR_INT8", 26},
      {"SPARSE_VECTOR_FP16", 30},
      {"SPARSE_VECTOR_FP32", 31},
      {"ARRAY_INT32", 43},
      {"ARRAY_INT64", 44},
      {"ARRAY_UINT32", 45},
      {"ARRAY_UINT64", 46},
      {"ARRAY_FLOAT", 47},
      {"ARRAY_DOUBLE", 48},
      {"ARRAY_STRING", 41},
      {"ARRAY_BOOL", 42}}},
    {"MetricType",
     "tarn_native.MetricType",
     "Python enum-like namespace for metric identifiers.",
     {{"UNDEFINED", 0}, {"L2", 1}, {"IP", 2}, {"COSINE", 3}, {"MIPSL2", 4}}},
    {"IndexType",
     "tarn_native.IndexType",
     "Python enum-like namespace for index type identifiers.",
     {{"UNDEFINED", 0},
      {"HNSW", 1},
      {"IVF", 2},
      {"FLAT", 3},
      {"INVERT", 10},
      {"HNSW_RABITQ", 4},
      {"DISKANN", 5},
      {"VAMANA", 6},
      {"FTS", 11}}},
    {"QuantizeType",
     "tarn_native.QuantizeType",
     "Python enum-like namespace for quantization identifiers.",
     {{"UNDEFINED", 0}, {"FP16", 1}, {"INT8", 2}, {"INT4", 3}, {"RABITQ", 4}}},
    {"LogLevel",
     "tarn_native.LogLevel",
     "Python enum-like namespace for logging severity levels.",
     {{"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"WARNING", 2}, {"ERROR", 3}, {"FATAL", 4}}},
    {"LogType",
     "tarn_native.LogType",
     "Python enum-like namespace for log output destinations.",
     {{"CONSOLE", 0}, {"FILE", 1}}},
};

// NoConstructor as tp_new means the class is only a holder for its int attributes. Returns a new
// reference on success, or nullptr with an exception set.
PyTypeObject* AddNamespace(PyObject* module, const Namespace& ns) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(ns.doc)},
      {Py_tp_new, reinterpret_cast<void*>(NoConstructor)},
      {0, nullptr},
  };
  // No instance data, so basicsize is a bare object header.
  PyType_Spec spec = {ns.qualified, sizeof(PyObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  Ref type = Ref::Steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return nullptr;
  // The type is immutable to Python code; the members go straight into its
  // dict, in declaration order, before anyone can look them up.
  Ref dict = Ref::Steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type.get())));
  // PyType_GetDict returns a new reference.
  if (!dict) return nullptr;
  for (const Member& m : ns.members) {
    Ref value = Ref::Steal(PyLong_FromLong(m.value));
    if (!value || PyDict_SetItemString(dict.get(), m.name, value.get()) < 0) return nullptr;
  }
  // Required after writing the dict directly, so Python's attribute cache sees the new members.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  if (!AddToModule(module, ns.name, type.get())) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

// Stops at the first failure. Types created before it stay in the state; later slots are left
// untouched.
bool AddEnumNamespaces(PyObject* module) {
  static_assert(std::size(kNamespaces) == kEnumNamespaceCount);
  ModuleState* state = GetModuleState(module);
  for (int i = 0; i < kEnumNamespaceCount; ++i) {
    state->EnumNamespaces[i] = AddNamespace(module, kNamespaces[i]);
    if (state->EnumNamespaces[i] == nullptr) return false;
  }
  return true;
}

}  // namespace tarn::py
