// The eight index-parameter classes and IndexOption. An index-parameter
// object is only a constructor for the map a column stores as its
// index_param: the arguments are converted once, into a canonical map, and
// every property reads its value back from that map, so what Python sees is
// exactly what the collection will store.
#include <cmath>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// The order is the index into kClasses, kNew, the getset tables and state->IndexParams, so all
// four must list the classes in this same order.
enum IndexClass {
  kInvert,
  kFlat,
  kHnsw,
  kIvf,
  kFts,
  kDiskAnn,
  kVamana,
  kHnswRabitq,
  kIndexClassCount
};
// Keeps this list the same length as the IndexParams array in the module state.
static_assert(kIndexClassCount == kIndexParamClassCount);

// How one constructor argument is converted and stored.
enum class Kind { kU32, kBool, kF64, kStr, kStrList };

// One constructor argument, parallel to the class's Param table.
struct ArgSpec {
  // Picks both the converter used in ConvertArg and the JSON shape written by DefaultValue.
  Kind kind;
  double number = 0;           // default of kU32, kF64 and kBool (0 or 1)
  const char* text = nullptr;  // default of kStr; the single default item of kStrList
};

// The map is constructed in place by index_param_new and destroyed by index_param_dealloc; it is
// never changed in between.
struct IndexParamObject {
  PyObject_HEAD json::Value map;  // canonical object
};

json::Value& Map(PyObject* self) { return reinterpret_cast<IndexParamObject*>(self)->map; }

// A double holds every uint32_t exactly, so the default comes back unchanged when DefaultValue
// casts it to uint64_t.
ArgSpec U32(uint32_t def) { return {Kind::kU32, static_cast<double>(def)}; }
// A default of 0 means the flag defaults to False.
ArgSpec Flag() { return {Kind::kBool, 0}; }

// ---- classes ---------------------------------------------------------------

const std::initializer_list<Param> kInvertParams = {{"enable_range_optimization", "False"},
                                                    {"enable_extended_wildcard", "False"}};
// The default strings in a Param table are only text for the published signature. The values
// actually used come from the parallel ArgSpec list in kClasses, so both must agree, as
// metric_type "2" does with U32(2).
const std::initializer_list<Param> kFlatParams = {{"metric_type", "2"}, {"quantize_type", "0"}};
const std::initializer_list<Param> kHnswParams = {{"metric_type", "2"},
                                                  {"m", "50"},
                                                  {"ef_construction", "500"},
                                                  {"quantize_type", "0"},
                                                  {"use_contiguous_memory", "False"}};
const std::initializer_list<Param> kIvfParams = {{"metric_type", "2"},
                                                 {"n_list", "10"},
                                                 {"n_iters", "10"},
                                                 {"use_soar", "False"},
                                                 {"quantize_type", "0"}};
const std::initializer_list<Param> kFtsParams = {
    {"tokenizer_name", "'standard'"}, {"filters", "['lowercase']"}, {"extra_params", "''"}};
const std::initializer_list<Param> kDiskAnnParams = {{"metric_type", "2"},
                                                     {"max_degree", "100"},
                                                     {"list_size", "50"},
                                                     {"pq_chunk_num", "0"},
                                                     {"quantize_type", "0"}};
const std::initializer_list<Param> kVamanaParams = {
    {"metric_type", "2"},    {"max_degree", "64"},        {"search_list_size", "100"},
    {"alpha", "1.2"},        {"saturate_graph", "False"}, {"use_contiguous_memory", "False"},
    {"use_id_map", "False"}, {"quantize_type", "0"}};
const std::initializer_list<Param> kHnswRabitqParams = {
    {"metric_type", "2"}, {"total_bits", "7"},        {"num_clusters", "16"},
    {"m", "50"},          {"ef_construction", "500"}, {"sample_count", "0"}};
// The longest table, kVamanaParams, has eight entries, and each constructor's argument array is
// this size.
constexpr size_t kMaxArgs = 8;

struct IndexClassDef {
  const char* name;
  const char* qualified;
  const char* doc;
  // The integer stored under the `type` key, for example 1 for HnswIndexParam and 10 for
  // InvertIndexParam.
  uint64_t code;  // IndexType, written as `type`
  std::initializer_list<Param> params;
  std::initializer_list<ArgSpec> args;  // parallel to params
  // HNSW-RaBitQ records its quantisation as 4 whatever the arguments.
  bool fixed_rabitq;
};

// Indexed by IndexClass. Each entry's args list must be as long as its params list, because
// BuildMap reads them side by side.
const IndexClassDef kClasses[kIndexClassCount] = {
    {"InvertIndexParam",
     "tarn_native.InvertIndexParam",
     "Inverted scalar index parameters.",
     10,
     kInvertParams,
     {Flag(), Flag()},
     false},
    {"FlatIndexParam",
     "tarn_native.FlatIndexParam",
     "Flat index parameters: every query scans the column exhaustively.",
     3,
     kFlatParams,
     {U32(2), U32(0)},
     false},
    {"HnswIndexParam",
     "tarn_native.HnswIndexParam",
     "HNSW graph index parameters.",
     1,
     kHnswParams,
     {U32(2), U32(50), U32(500), U32(0), Flag()},
     false},
    {"IVFIndexParam",
     "tarn_native.IVFIndexParam",
     "IVF (inverted file) index parameters: k-means centroids and posting lists.",
     2,
     kIvfParams,
     {U32(2), U32(10), U32(10), Flag(), U32(0)},
     false},
    {"FtsIndexParam",
     "tarn_native.FtsIndexParam",
     "Full-text index parameters (tokenizer/analyzer selection + token filters).",
     11,
     kFtsParams,
     {{Kind::kStr, 0, "standard"}, {Kind::kStrList, 0, "lowercase"}, {Kind::kStr, 0, ""}},
     false},
    {"DiskAnnIndexParam",
     "tarn_native.DiskAnnIndexParam",
     "DiskANN index parameters: a disk-resident graph index served through the in-memory\n"
     "graph traversal, with an on-disk PQ layout of its own.",
     5,
     kDiskAnnParams,
     {U32(2), U32(100), U32(50), U32(0), U32(0)},
     false},
    {"VamanaIndexParam",
     "tarn_native.VamanaIndexParam",
     "Vamana graph index parameters (behavioral parity via HNSW-style traversal).",
     6,
     kVamanaParams,
     {U32(2), U32(64), U32(100), {Kind::kF64, 1.2}, Flag(), Flag(), Flag(), U32(0)},
     false},
    {"HnswRabitqIndexParam",
     "tarn_native.HnswRabitqIndexParam",
     "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
     "scoring uses full-precision vectors for correctness).",
     4,
     kHnswRabitqParams,
     {U32(2), U32(7), U32(16), U32(50), U32(500), U32(0)},
     true},
};

// Builds the value stored for an argument the caller left out. For example, a kStrList default of
// "lowercase" becomes the array ["lowercase"], and the kF64 default 1.2 stays 1.2.
json::Value DefaultValue(const ArgSpec& spec) {
  switch (spec.kind) {
    case Kind::kU32:
      return json::Value(static_cast<uint64_t>(spec.number));
    case Kind::kBool:
      return json::Value(spec.number != 0);
    case Kind::kF64:
      return json::Value(spec.number);
    case Kind::kStr:
      return json::Value(spec.text);
    case Kind::kStrList:
      return json::Value(json::Array{json::Value(spec.text)});
  }
  // Reached only if spec.kind holds a value outside the enum; it then yields a JSON null.
  return json::Value();
}

// Returns false with a Python exception already set, either by the argument converter or by the
// non-finite check below.
bool ConvertArg(const char* name, const ArgSpec& spec, PyObject* o, json::Value* out) {
  switch (spec.kind) {
    case Kind::kU32: {
      uint32_t v;
      if (!U32Arg(name, o, &v)) return false;
      *out = json::Value(uint64_t{v});
      return true;
    }
    case Kind::kBool: {
      bool v;
      if (!BoolArg(name, o, &v)) return false;
      *out = json::Value(v);
      return true;
    }
    case Kind::kF64: {
      double v;
      if (!DoubleArg(name, o, &v)) return false;
      // The map is JSON, which has no NaN or infinity.
      if (!std::isfinite(v)) {
        PyErr_Format(PyExc_ValueError, "argument '%s': cannot serialize NaN/inf to JSON value",
                     name);
        return false;
      }
      *out = json::Value(v);
      return true;
    }
    case Kind::kStr: {
      std::string v;
      if (!StrArg(name, o, &v)) return false;
      *out = json::Value(std::move(v));
      return true;
    }
    case Kind::kStrList: {
      std::vector<std::string> items;
      if (!StrListArg(name, o, &items)) return false;
      json::Array a;
      a.reserve(items.size());
      for (std::string& s : items) a.emplace_back(std::move(s));
      *out = json::Value(std::move(a));
      return true;
    }
  }
  // Reached only for a kind outside the enum, and in that case no Python exception is set.
  return false;
}

// The canonical map of one class from its parsed arguments (nullptr: absent).
bool BuildMap(const IndexClassDef& def, PyObject* const* a, json::Value* out) {
  json::Object members;
  // The two extra slots are for `type` and for HNSW-RaBitQ's fixed `quantize_type`.
  members.reserve(def.params.size() + 2);
  const Param* param = def.params.begin();
  const ArgSpec* spec = def.args.begin();
  for (size_t i = 0; i < def.params.size(); ++i) {
    json::Value v;
    // A nullptr means the argument was not given, so its default is used instead. For example,
    // HnswIndexParam(m=16) yields metric_type 2, m 16, ef_construction 500, quantize_type 0,
    // use_contiguous_memory false, and then type 1.
    if (a[i] == nullptr) {
      v = DefaultValue(spec[i]);
    } else if (!ConvertArg(param[i].name, spec[i], a[i], &v)) {
      return false;
    }
    members.emplace_back(param[i].name, std::move(v));
  }
  members.emplace_back("type", json::Value(def.code));
  // kHnswRabitqParams has no quantize_type parameter, so this adds the key exactly once, always
  // with the value 4.
  if (def.fixed_rabitq) members.emplace_back("quantize_type", json::Value(uint64_t{4}));
  *out = json::Value(std::move(members));
  // Runs after `type` and the fixed quantize_type are added, so those keys are covered by the
  // canonical form as well.
  json::Canonicalize(*out);
  return true;
}

// A tp_new slot receives no closure, so each class gets its own instantiation, and K selects its
// definition in kClasses.
template <int K>
PyObject* index_param_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    const IndexClassDef& def = kClasses[K];
    // Zero-initialised, so every argument that is not given stays nullptr, and BuildMap then uses
    // its default.
    PyObject* a[kMaxArgs] = {};
    if (!ParseTupleArgs(def.name, def.params, args, kwargs, a)) return nullptr;
    json::Value map;
    // The map is built before allocation, so a failed conversion leaves no object to clean up.
    if (!BuildMap(def, a, &map)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&Map(self)) json::Value(std::move(map));
    return self;
  });
}

// Must follow the IndexClass order; AddIndexParamType takes the constructor for class k from here.
const newfunc kNew[kIndexClassCount] = {index_param_new<kInvert>, index_param_new<kFlat>,
                                        index_param_new<kHnsw>,   index_param_new<kIvf>,
                                        index_param_new<kFts>,    index_param_new<kDiskAnn>,
                                        index_param_new<kVamana>, index_param_new<kHnswRabitq>};

void index_param_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Map(self).~Value();
  type->tp_free(self);
  Py_DECREF(type);
}

// closure: the map key behind the property. A fresh Python value each time,
// so a list property cannot be used to change the object.
PyObject* index_param_get(PyObject* self, void* closure) {
  // Guard uses the instance itself as the owner, so its module's internal-failure exception is the
  // one raised.
  return Guard(self, [&]() -> PyObject* {
    // The closure is the key string set by MakeGetset. If the map has no such key, the property
    // reads as None.
    const json::Value* v = Map(self).Find(static_cast<const char*>(closure));
    if (v == nullptr) Py_RETURN_NONE;
    return FieldValueToPy(*v);
  });
}

// Searches the table one entry at a time. A key missing from the table gives nullptr, which leaves
// that property without a docstring.
const char* PropertyDoc(std::string_view key) {
  static const struct {
    const char* key;
    const char* doc;
  } kDocs[] = {
      {"type", "Index type code (IndexType)."},
      {"metric_type", "Metric code (MetricType)."},
      {"quantize_type",
       "Quantization code (QuantizeType); FP16, INT8 and INT4 re-encode the column's vectors "
       "after a build."},
      {"m", "Graph degree: 2*m neighbours on the bottom layer."},
      {"ef_construction", "Search breadth used by queries that do not give their own."},
      {"use_contiguous_memory", "Recorded only."},
      {"n_list", "Number of k-means clusters."},
      {"n_iters", "Number of k-means rounds (0 means 3)."},
      {"use_soar", "Recorded only."},
      {"max_degree", "Maximum out-degree of a graph node."},
      {"search_list_size", "Candidate list size while building."},
      {"alpha", "Pruning slack of the robust prune."},
      {"saturate_graph", "Fill neighbour lists up to max_degree after pruning."},
      {"use_id_map", "Recorded only."},
      {"list_size", "Candidate list size while building."},
      {"pq_chunk_num", "Product-quantization chunks (0: chosen automatically)."},
      {"total_bits", "RaBitQ bits per dimension; recorded only."},
      {"num_clusters", "RaBitQ cluster count; recorded only."},
      {"sample_count", "RaBitQ training sample size; recorded only."},
      {"enable_range_optimization", "Recorded with the index; queries do not consult it."},
      {"enable_extended_wildcard", "Recorded only."},
      {"tokenizer_name", "Name of the tokenizer that splits the field's text."},
      {"filters", "Token filter names; recorded only."},
      {"extra_params", "Free-form tokenizer settings; recorded only."},
  };
  for (const auto& d : kDocs) {
    if (key == d.key) return d.doc;
  }
  return nullptr;
}

// One property per argument plus `type` (and the fixed `quantize_type` of
// HNSW-RaBitQ). Built once per class and kept for the process: the types of
// every module object point at it.
PyGetSetDef* MakeGetset(const IndexClassDef& def) {
  // Properties are listed in argument order, then the fixed quantize_type of HNSW-RaBitQ, and
  // `type` last.
  std::vector<const char*> keys;
  for (const Param& p : def.params) keys.push_back(p.name);
  if (def.fixed_rabitq) keys.push_back("quantize_type");
  keys.push_back("type");
  // Never freed: the table lives for the whole process, because every module object's type points
  // at it.
  PyGetSetDef* getset = new PyGetSetDef[keys.size() + 1];
  for (size_t i = 0; i < keys.size(); ++i) {
    // The key pointer serves as both the property name and the closure that index_param_get reads.
    getset[i] = {keys[i], index_param_get, nullptr, PropertyDoc(keys[i]),
                 const_cast<char*>(keys[i])};
  }
  getset[keys.size()] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  return getset;
}

// ---- IndexOption -----------------------------------------------------------

const std::initializer_list<Param> kIndexOptionParams = {{"concurrency", "0"}};

struct IndexOptionObject {
  PyObject_HEAD uint32_t concurrency;
};

// concurrency defaults to 0 when not given; any value U32Arg accepts is stored unchanged.
PyObject* index_option_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[1] = {};
    if (!ParseTupleArgs("IndexOption", kIndexOptionParams, args, kwargs, a)) return nullptr;
    uint32_t concurrency = 0;
    if (a[0] != nullptr && !U32Arg("concurrency", a[0], &concurrency)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // A plain integer field, so no placement construction is needed, and index_option_dealloc has
    // no destructor to run.
    reinterpret_cast<IndexOptionObject*>(self)->concurrency = concurrency;
    return self;
  });
}

void index_option_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* index_option_get_concurrency(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<IndexOptionObject*>(self)->concurrency);
}

PyGetSetDef index_option_getset[] = {
    {"concurrency", index_option_get_concurrency, nullptr,
     "Recorded with the index as `concurrency`; builds run single-threaded whatever it is.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot index_option_slots[] = {
    {Py_tp_doc, const_cast<char*>("Options of an index build.")},
    {Py_tp_new, reinterpret_cast<void*>(index_option_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_option_dealloc)},
    {Py_tp_getset, index_option_getset},
    {0, nullptr},
};

PyType_Spec index_option_spec = {"tarn_native.IndexOption", sizeof(IndexOptionObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, index_option_slots};

// The property tables of the classes, by class.
PyGetSetDef* const* Getsets() {
  // Built once and shared by all modules, so types created for several module objects point at the
  // same tables.
  static PyGetSetDef* tables[kIndexClassCount];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int k = 0; k < kIndexClassCount; ++k) tables[k] = MakeGetset(kClasses[k]);
  });
  return tables;
}

}  // namespace

// Finds the class by its Python name with a linear search over kClasses. The slots and spec are
// built fresh on each call, while the property tables come from the shared Getsets().
bool AddIndexParamType(PyObject* module, const char* name) {
  for (int k = 0; k < kIndexClassCount; ++k) {
    const IndexClassDef& def = kClasses[k];
    if (std::string_view(def.name) != name) continue;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(def.doc)},
        {Py_tp_new, reinterpret_cast<void*>(kNew[k])},
        {Py_tp_dealloc, reinterpret_cast<void*>(index_param_dealloc)},
        {Py_tp_getset, Getsets()[k]},
        {0, nullptr},
    };
    PyType_Spec spec = {def.qualified, sizeof(IndexParamObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    SignClass(&spec, def.name, def.params);
    ModuleState* state = GetModuleState(module);
    state->IndexParams[k] = AddHeapType(module, &spec, def.name);
    return state->IndexParams[k] != nullptr;
  }
  // The name matched none of the eight classes.
  PyErr_Format(PyExc_SystemError, "unknown index parameter class %s", name);
  return false;
}

bool AddIndexOptionType(PyObject* module) {
  static std::once_flag signed_once;
  std::call_once(signed_once,
                 [] { SignClass(&index_option_spec, "IndexOption", kIndexOptionParams); });
  ModuleState* state = GetModuleState(module);
  state->IndexOption = AddHeapType(module, &index_option_spec, "IndexOption");
  return state->IndexOption != nullptr;
}

// Accepts only an exact instance of one of this module's classes and copies its map into *out. It
// returns false without setting an exception, leaving the error to the caller.
bool IndexParamMap(const ModuleState* state, PyObject* o, json::Value* out) {
  for (PyTypeObject* type : state->IndexParams) {
    if (type != nullptr && Py_IS_TYPE(o, type)) {
      *out = Map(o);
      return true;
    }
  }
  return false;
}

bool IndexParamFromPy(const ModuleState* state, PyObject* o, json::Value* out) {
  // None stands for "no map": callers that store one test for None first,
  // so it comes back as null rather than as an object.
  if (o == Py_None) {
    *out = json::Value();
    return true;
  }
  // Any object that is neither None nor an index-parameter instance is rejected with ValueError.
  if (IndexParamMap(state, o, out)) return true;
  PyErr_SetString(PyExc_ValueError, "unsupported index_param type");
  return false;
}

bool IndexOptionConcurrency(const ModuleState* state, PyObject* o, uint32_t* out) {
  // Returns false without raising when the type is not registered or the object is not exactly an
  // IndexOption, so the caller decides what error to report.
  if (state->IndexOption == nullptr || !Py_IS_TYPE(o, state->IndexOption)) return false;
  *out = reinterpret_cast<IndexOptionObject*>(o)->concurrency;
  return true;
}

}  // namespace tarn::py
