// The six query-parameter classes. Each converts its arguments into the
// parameter map a Query carries when it is constructed; four of them produce
// the type "hnsw" whatever index the column has, so the engine reads one
// shape of map for every graph-like search.
#include <new>
#include <string>

#include "python/bindings.h"
#include "python/convert.h"
#include "python/query_values.h"

namespace tarn::py {
namespace {

// Defines six Python classes whose constructors turn their arguments into a json::Value parameter
// map, plus the operator text for the full-text class, and keep the result in the instance. Each
// class is a row of kClasses, which joins its argument list, its build function and its getters.
// param_new<K> parses arguments with that row's list and runs the build function, and it allocates
// the object only after both succeed. After construction the record is only read: getters look up
// keys in the stored map, and QueryParamMap copies the map out for an object whose exact type is
// one of the registered classes. The enum indexes kClasses, kNew and the module state's
// QueryParams array alike, so their orders must agree.
enum ParamClass { kHnsw, kIvf, kFts, kDiskAnn, kVamana, kHnswRabitq, kParamClassCount };
// The module state's QueryParams array is indexed by these enum values, so the enum's count has to
// equal that array's size; a new class means changing both.
static_assert(kParamClassCount == kQueryParamClassCount);

struct ParamRecord {
  json::Value map;               // canonical object
  std::string default_operator;  // FtsQueryParam: "AND", "OR" or ""
};

// Instance layout: the Python header followed by the record, which param_new constructs in place
// after tp_alloc and param_dealloc destroys by hand.
struct ParamObject {
  PyObject_HEAD ParamRecord rec;
};

ParamRecord& Rec(PyObject* self) { return reinterpret_cast<ParamObject*>(self)->rec; }

// Unlike IsGiven in query_values.cc, an explicit None counts as given here, so None reaches the
// converters; only extra_params treats None as absent.
bool Given(PyObject* o) { return o != nullptr; }

// The map of the graph-search classes.
json::Value GraphMap(uint32_t ef, bool is_using_refiner, double radius, bool is_linear,
                     uint32_t prefetch_offset, uint32_t prefetch_lines) {
  // Every graph class writes all of these keys, so a DiskANN or Vamana instance carries prefetch
  // and refiner keys too, set to whatever its build function passes.
  json::Value map(json::Object{
      {"ef", json::Value(uint64_t{ef})},
      {"is_linear", json::Value(is_linear)},
      {"is_using_refiner", json::Value(is_using_refiner)},
      {"prefetch_lines", json::Value(uint64_t{prefetch_lines})},
      {"prefetch_offset", json::Value(uint64_t{prefetch_offset})},
      {"radius", json::Value(radius)},
      {"type", json::Value("hnsw")},
  });
  // Puts the map into the canonical form that QueryParamMap hands to its callers.
  json::Canonicalize(map);
  return map;
}

// The four arguments the graph classes share, each converted only when given.
struct GraphArgs {
  uint32_t ef;
  double radius = 0.0;
  bool is_linear = false;
  bool is_using_refiner = false;
};

// a[0] to a[3] must hold ef, radius, is_linear and is_using_refiner in that order, which is the
// order of kHnswParams, kVamanaParams and kHnswRabitqParams; && stops at the first failed
// conversion and leaves the remaining fields at their defaults.
bool ConvertGraphArgs(const char* ef_name, PyObject* const* a, GraphArgs* g) {
  return (!Given(a[0]) || U32Arg(ef_name, a[0], &g->ef)) &&
         (!Given(a[1]) || FiniteArg("radius", a[1], &g->radius)) &&
         (!Given(a[2]) || BoolArg("is_linear", a[2], &g->is_linear)) &&
         (!Given(a[3]) || BoolArg("is_using_refiner", a[3], &g->is_using_refiner));
}

// extra_params of HnswQueryParam: a dict of str to unsigned int, of which
// only the two prefetch settings are read.
bool ConvertExtraParams(PyObject* o, uint32_t* prefetch_offset, uint32_t* prefetch_lines) {
  // The comma expression sets the argument error and then yields false.
  if (!PyDict_Check(o)) return ArgumentError("extra_params", CannotConvert(o, "dict")), false;
  Ref items = Ref::Steal(PyDict_Items(o));  // a value's __index__ may change the dict
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), i);
    std::string key;
    uint32_t value = 0;
    // Every entry is converted, even under keys that are not read, so a key that is not a str or a
    // value U32Arg refuses fails construction.
    if (!StrArg("extra_params", PyTuple_GET_ITEM(kv, 0), &key) ||
        !U32Arg("extra_params", PyTuple_GET_ITEM(kv, 1), &value)) {
      return false;
    }
    // Any other key is ignored; e.g. {'prefetch_offset': 4, 'x': 9} sets the offset to 4 and
    // leaves lines at 0.
    if (key == "prefetch_offset") *prefetch_offset = value;
    if (key == "prefetch_lines") *prefetch_lines = value;
  }
  return true;
}

// ---- per-class construction ------------------------------------------------

const std::initializer_list<Param> kHnswParams = {{"ef", "300"},
                                                  {"radius", "0.0"},
                                                  {"is_linear", "False"},
                                                  {"is_using_refiner", "False"},
                                                  {"extra_params", "None"}};
// The position of each name is its index in the a[] array the build function reads; IVF's order
// differs from the graph classes', and BuildIvf follows it.
const std::initializer_list<Param> kIvfParams = {
    {"nprobe", "10"}, {"is_using_refiner", "False"}, {"radius", "0.0"}, {"is_linear", "False"}};
const std::initializer_list<Param> kFtsParams = {{"default_operator", "''"}};
const std::initializer_list<Param> kDiskAnnParams = {{"list_size", "300"}};
const std::initializer_list<Param> kVamanaParams = {{"ef_search", "200"},
                                                    {"radius", "0.0"},
                                                    {"is_linear", "False"},
                                                    {"is_using_refiner", "False"},
                                                    {"extra_params", "None"}};
const std::initializer_list<Param> kHnswRabitqParams = {
    {"ef", "300"}, {"radius", "0.0"}, {"is_linear", "False"}, {"is_using_refiner", "False"}};

bool BuildHnsw(PyObject* const* a, ParamRecord* out) {
  GraphArgs g{300};
  uint32_t offset = 0, lines = 0;
  if (!ConvertGraphArgs("ef", a, &g)) return false;
  // extra_params is read only when given and not None; values taken from it replace the zero
  // prefetch defaults.
  if (Given(a[4]) && a[4] != Py_None && !ConvertExtraParams(a[4], &offset, &lines)) return false;
  out->map = GraphMap(g.ef, g.is_using_refiner, g.radius, g.is_linear, offset, lines);
  return true;
}

bool BuildIvf(PyObject* const* a, ParamRecord* out) {
  uint32_t nprobe = 10;
  double radius = 0.0;
  bool is_using_refiner = false, is_linear = false;
  if ((Given(a[0]) && !U32Arg("nprobe", a[0], &nprobe)) ||
      (Given(a[1]) && !BoolArg("is_using_refiner", a[1], &is_using_refiner)) ||
      (Given(a[2]) && !FiniteArg("radius", a[2], &radius)) ||
      (Given(a[3]) && !BoolArg("is_linear", a[3], &is_linear))) {
    return false;
  }
  // The keys are written in ascending byte order, and this map is not passed through Canonicalize.
  out->map = json::Value(json::Object{
      {"is_linear", json::Value(is_linear)},
      {"is_using_refiner", json::Value(is_using_refiner)},
      {"nprobe", json::Value(uint64_t{nprobe})},
      {"radius", json::Value(radius)},
      {"type", json::Value("ivf")},
  });
  return true;
}

// Case-insensitive: 'And' becomes 'AND' with map operator 'and'; '' stays '' and maps to 'or'; any
// other text, such as 'xor', raises ValueError and nothing is built.
bool BuildFts(PyObject* const* a, ParamRecord* out) {
  std::string op;
  if (Given(a[0]) && !StrArg("default_operator", a[0], &op)) return false;
  // Only ASCII capitals are folded; once the check passes only the letters of 'and' or 'or'
  // remain, so shifting back to upper case touches nothing else.
  for (char& c : op) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (op == "and" || op == "or") {
    for (char& c : op) c = static_cast<char>(c - 'a' + 'A');
  } else if (!op.empty()) {
    PyErr_SetString(PyExc_ValueError, "default_operator must be 'OR' or 'AND'");
    return false;
  }
  // The operator text keeps the user's choice (empty, AND or OR) for the getter, while the map
  // always holds an explicit 'and' or 'or'.
  out->default_operator = op;
  out->map = json::Value(json::Object{
      {"operator", json::Value(op == "AND" ? "and" : "or")},
      {"type", json::Value("fts")},
  });
  return true;
}

bool BuildDiskAnn(PyObject* const* a, ParamRecord* out) {
  uint32_t list_size = 300;
  if (Given(a[0]) && !U32Arg("list_size", a[0], &list_size)) return false;
  // list_size is stored under the ef key, with every other graph setting at its neutral value,
  // which is why the list_size getter reads ef.
  out->map = GraphMap(list_size, false, 0.0, false, 0, 0);
  return true;
}

bool BuildVamana(PyObject* const* a, ParamRecord* out) {
  GraphArgs g{200};
  // ef_search is converted under its own name, so errors name ef_search, but its value lands in
  // the map's ef key.
  if (!ConvertGraphArgs("ef_search", a, &g)) return false;
  // extra_params (a[4]) is accepted for compatibility and has no effect.
  out->map = GraphMap(g.ef, g.is_using_refiner, g.radius, g.is_linear, 0, 0);
  return true;
}

bool BuildHnswRabitq(PyObject* const* a, ParamRecord* out) {
  GraphArgs g{300};
  if (!ConvertGraphArgs("ef", a, &g)) return false;
  // Like BuildHnsw without extra_params, so both prefetch keys are always 0.
  out->map = GraphMap(g.ef, g.is_using_refiner, g.radius, g.is_linear, 0, 0);
  return true;
}

// ---- getters ---------------------------------------------------------------

// closure: the map key holding the attribute's value.
PyObject* param_get_uint(PyObject* self, void* closure) {
  // A key absent from the map, or one holding a non-integer, yields 0 rather than an error; e.g.
  // list_size on DiskAnnQueryParam(list_size=50) reads the ef key and returns 50.
  const json::Value* v = Rec(self).map.Find(static_cast<const char*>(closure));
  if (v == nullptr || v->type() != json::Value::Type::kUInt) return PyLong_FromLong(0);
  return PyLong_FromUnsignedLongLong(v->as_uint());
}

PyObject* param_get_default_operator(PyObject* self, void*) {
  return Guard(self, [&] { return Str(Rec(self).default_operator); });
}

// The closure carries the map key, which may differ from the attribute name (list_size and
// ef_search both read ef); the const_cast fits the non-const closure field, and param_get_uint
// only reads it.
#define UINT_GETTER(attr, key, doc) \
  { attr, param_get_uint, nullptr, doc, const_cast<char*>(key) }
constexpr PyGetSetDef kGetsetEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

PyGetSetDef hnsw_getset[] = {
    UINT_GETTER("ef", "ef", "Search breadth (candidate list size)."),
    UINT_GETTER("prefetch_offset", "prefetch_offset",
                "Documents skipped at the front of an exhaustive scan."),
    UINT_GETTER("prefetch_lines", "prefetch_lines", "Extra candidates, 8 per line."),
    kGetsetEnd,
};
PyGetSetDef ivf_getset[] = {
    UINT_GETTER("nprobe", "nprobe", "Number of clusters probed."),
    kGetsetEnd,
};
PyGetSetDef fts_getset[] = {
    {"default_operator", param_get_default_operator, nullptr,
     "'AND', 'OR', or '' (the default, which means OR).", nullptr},
    kGetsetEnd,
};
PyGetSetDef diskann_getset[] = {
    UINT_GETTER("list_size", "ef", "Search list size."),
    kGetsetEnd,
};
PyGetSetDef vamana_getset[] = {
    UINT_GETTER("ef_search", "ef", "Search breadth (candidate list size)."),
    kGetsetEnd,
};
PyGetSetDef hnsw_rabitq_getset[] = {
    UINT_GETTER("ef", "ef", "Search breadth (candidate list size)."),
    kGetsetEnd,
};
#undef UINT_GETTER

// ---- classes ---------------------------------------------------------------

using BuildFn = bool (*)(PyObject* const* a, ParamRecord* out);

// One row per class: the name used for lookup and signatures, the dotted type name, the argument
// list, the build function and the getters.
struct ParamClassDef {
  const char* name;
  const char* qualified;
  const char* doc;
  std::initializer_list<Param> params;
  BuildFn build;
  PyGetSetDef* getset;
};

// Rows must follow ParamClass order, because param_new<K> and AddQueryParamType both index this
// array by the enum value.
const ParamClassDef kClasses[kParamClassCount] = {
    {"HnswQueryParam", "tarn_native.HnswQueryParam", "Query parameters for HNSW search.",
     kHnswParams, BuildHnsw, hnsw_getset},
    {"IVFQueryParam", "tarn_native.IVFQueryParam", "Query parameters for IVF search.", kIvfParams,
     BuildIvf, ivf_getset},
    {"FtsQueryParam", "tarn_native.FtsQueryParam", "Query parameters for full-text search.",
     kFtsParams, BuildFts, fts_getset},
    {"DiskAnnQueryParam", "tarn_native.DiskAnnQueryParam", "Query parameters for DiskANN search.",
     kDiskAnnParams, BuildDiskAnn, diskann_getset},
    {"VamanaQueryParam", "tarn_native.VamanaQueryParam", "Query parameters for Vamana search.",
     kVamanaParams, BuildVamana, vamana_getset},
    {"HnswRabitqQueryParam", "tarn_native.HnswRabitqQueryParam",
     "Query parameters for HNSW-RaBitQ search.", kHnswRabitqParams, BuildHnswRabitq,
     hnsw_rabitq_getset},
};

// Arguments are parsed and converted before tp_alloc, so a bad argument allocates no object; a has
// five slots, the length of the longest argument lists.
template <int K>
PyObject* param_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    const ParamClassDef& def = kClasses[K];
    PyObject* a[5] = {};
    if (!ParseTupleArgs(def.name, def.params, args, kwargs, a)) return nullptr;
    ParamRecord rec;
    if (!def.build(a, &rec)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // tp_alloc returns memory with no C++ object in it, so the record is move-constructed in
    // place; param_dealloc runs the matching destructor.
    new (&Rec(self)) ParamRecord(std::move(rec));
    return self;
  });
}

// Destroys the record before freeing its memory, then drops the reference that each instance of a
// heap type holds on its type.
void param_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Rec(self).~ParamRecord();
  type->tp_free(self);
  Py_DECREF(type);
}

// One instantiation per class in enum order, so kNew[k] pairs with kClasses[k].
newfunc kNew[kParamClassCount] = {param_new<kHnsw>,    param_new<kIvf>,    param_new<kFts>,
                                  param_new<kDiskAnn>, param_new<kVamana>, param_new<kHnswRabitq>};

}  // namespace

// Registers only the class named `name` and stores its type in the state slot that QueryParamMap
// scans; a name not in kClasses raises SystemError.
bool AddQueryParamType(PyObject* module, const char* name) {
  for (int k = 0; k < kParamClassCount; ++k) {
    const ParamClassDef& def = kClasses[k];
    if (std::string_view(def.name) != name) continue;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(def.doc)},
        {Py_tp_new, reinterpret_cast<void*>(kNew[k])},
        {Py_tp_dealloc, reinterpret_cast<void*>(param_dealloc)},
        {Py_tp_getset, def.getset},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE these classes cannot be subclassed, so the exact-type match in
    // QueryParamMap covers every instance.
    PyType_Spec spec = {def.qualified, sizeof(ParamObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    SignClass(&spec, def.name, def.params);
    ModuleState* state = GetModuleState(module);
    state->QueryParams[k] = AddHeapType(module, &spec, def.name);
    return state->QueryParams[k] != nullptr;
  }
  PyErr_Format(PyExc_SystemError, "unknown query parameter class %s", name);
  return false;
}

// Slots of classes not yet registered are skipped; the map is copied, so the caller's value does
// not depend on the instance staying alive.
bool QueryParamMap(const ModuleState* state, PyObject* o, json::Value* out) {
  for (PyTypeObject* type : state->QueryParams) {
    if (type != nullptr && Py_IS_TYPE(o, type)) {
      *out = Rec(o).map;
      return true;
    }
  }
  return false;
}

}  // namespace tarn::py
