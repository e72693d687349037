// What the binding files offer each other: the functions that build the
// module's contents (each keeps its classes in the module state) and the
// conversions between core records and their Python classes, which take the
// state of the module whose classes they make or accept. The headers
// included here are the layer under them: parser, converters, docstrings
// and errors.
#ifndef TARN_PYTHON_BINDINGS_H_
#define TARN_PYTHON_BINDINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/model/types.h"
#include "core/storage/lifecycle.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/docs.h"
#include "python/errors.h"
#include "python/module_state.h"

namespace tarn::py {

// Each Add* creates its class(es), keeps them in the module state, adds them
// to the module and appends the names to __all__ (AddToModule). Returns false
// with an exception set.
bool AddToModule(PyObject* module, const char* name, PyObject* obj);  // steals nothing
// Heap type from a PyType_Spec, bound to the module, with `name` added to the
// module and __all__. Returns a new reference (the state's), or nullptr with
// an exception set.
PyTypeObject* AddHeapType(PyObject* module, PyType_Spec* spec, const char* name);
bool AddEnumNamespaces(PyObject* module);  // DataType .. LogType, in order
bool AddDocType(PyObject* module);
bool AddSchemaTypes(PyObject* module);  // FieldSchema, VectorSchema, CollectionSchema
bool AddCollectionOptionType(PyObject* module);
bool AddStatusTypes(PyObject* module);  // StatusCode, Status, StatusWith*
bool AddCollectionType(PyObject* module);
bool AddFtsType(PyObject* module);
bool AddLifecycleFunctions(PyObject* module);  // hello, create_and_open, open, *_status, destroy*
bool AddConfigFunctions(PyObject* module);     // init, get_config, require_module
bool AddTextFunctions(PyObject* module);  // set_default_jieba_dict_dir, get_default_jieba_dict_dir
// load_diskann_plugin, is_diskann_plugin_loaded, is_libaio_available
bool AddDiskAnnFunctions(PyObject* module);
// One of HnswQueryParam, IVFQueryParam, FtsQueryParam, DiskAnnQueryParam,
// VamanaQueryParam, HnswRabitqQueryParam, by name.
bool AddQueryParamType(PyObject* module, const char* name);
// One of InvertIndexParam, FlatIndexParam, HnswIndexParam, IVFIndexParam,
// FtsIndexParam, DiskAnnIndexParam, VamanaIndexParam, HnswRabitqIndexParam,
// by name (index_params.cc).
bool AddIndexParamType(PyObject* module, const char* name);
bool AddIndexOptionType(PyObject* module);
// OptimizeOption, AddColumnOption, AlterColumnOption, in order
bool AddMaintenanceOptionTypes(PyObject* module);
bool AddCollectionStatsType(PyObject* module);
bool AddQueryTypes(PyObject* module);  // Query, VectorQuery
bool AddRerankerTypes(
    PyObject* module);  // ReRanker, RrfReRanker, WeightedReRanker, CallbackReRanker

// A heap type whose instances cannot be made from Python raises
// TypeError "No constructor defined for {name}" when called.
PyObject* NoConstructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// ---- records of the value classes (doc.cc, schema.cc, option.cc, fts.cc) ----
// Python Doc <-> core Doc.
PyObject* NewPyDoc(const ModuleState* state, Doc doc);
// Borrowed pointer to the core record of a Doc instance, or nullptr (no
// exception set) when `o` is not a Doc of this module.
const Doc* PyDocRecord(const ModuleState* state, PyObject* o);

PyObject* NewPySchema(const ModuleState* state, const CollectionSchema& s);
// nullptr when not a CollectionSchema of this module.
const CollectionSchema* PySchemaRecord(const ModuleState* state, PyObject* o);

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

// ---- index catalogue (index_params.cc, collection_index.cc) ----
// The index parameter map (keys in ascending byte order) of an instance of
// one of the eight index-parameter classes. Returns false, with no exception
// set, for any other object.
bool IndexParamMap(const ModuleState* state, PyObject* o, json::Value* out);
// Index-parameter object -> its JSON form (an object, keys sorted): an
// instance of one of the eight index-parameter classes gives its map; None
// gives null; any other object raises ValueError "unsupported index_param
// type".
bool IndexParamFromPy(const ModuleState* state, PyObject* o, json::Value* out);
// The concurrency of an IndexOption; false, with no exception set, for any
// other object.
bool IndexOptionConcurrency(const ModuleState* state, PyObject* o, uint32_t* out);

// Collection methods of the index catalogue, bound into the Collection
// method table by collection.cc (METH_FASTCALL | METH_KEYWORDS).
PyObject* collection_set_index_option(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames);
PyObject* collection_set_index_option_status(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames);
PyObject* collection_create_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* collection_create_index_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
PyObject* collection_drop_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* collection_drop_index_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);
// The signed docstring of one of the methods above (by Python name), or
// nullptr for any other name.
const char* CollectionIndexMethodDoc(const char* name);

// ---- schema evolution and optimize (maintenance_options.cc, collection_schema.cc) ----
// The steps an OptimizeOption selects; nullptr when not an OptimizeOption of
// this module.
const storage::OptimizeOptions* PyOptimizeOptionRecord(const ModuleState* state, PyObject* o);

// Collection methods of schema evolution and optimize, bound into the
// Collection method table by collection.cc (METH_FASTCALL | METH_KEYWORDS).
PyObject* collection_optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* collection_optimize_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
PyObject* collection_add_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* collection_add_column_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);
PyObject* collection_alter_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* collection_alter_column_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
PyObject* collection_drop_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* collection_drop_column_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
// The signed docstring of one of the methods above (by Python name), or
// nullptr for any other name.
const char* CollectionSchemaMethodDoc(const char* name);

PyObject* NewPyOption(const ModuleState* state, const storage::CollectionOptions& o);
// nullptr when not a CollectionOption of this module.
const storage::CollectionOptions* PyOptionRecord(const ModuleState* state, PyObject* o);

}  // namespace tarn::py

#endif  // TARN_PYTHON_BINDINGS_H_
