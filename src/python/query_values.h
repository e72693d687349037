// The binding of the query-side value classes, which the query-side files
// share: the records behind Query (query_values.cc) and the query-parameter
// classes, the reranker classification, the statistics object, the DiskANN
// runtime flag and the Collection methods that run queries (bound into the
// Collection method table by collection.cc). Not the engine's query form,
// which is core/query/run_query.h.
#ifndef TARN_PYTHON_QUERY_VALUES_H_
#define TARN_PYTHON_QUERY_VALUES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/model/types.h"
#include "core/query/run_query.h"
#include "core/query/stats.h"
#include "python/module_state.h"

namespace tarn::py {

// ---- query-parameter classes (query_params.cc) ----
// The parameter map of an instance of one of the six query-parameter
// classes (keys in ascending byte order). Returns false, with no exception
// set, for any other object.
bool QueryParamMap(const ModuleState* state, PyObject* o, json::Value* out);

// A filter text as the binding checks it: blank text is absent (out stays
// empty); other text must parse, else ValueError with the error's display.
bool CheckFilter(const std::optional<std::string>& text, std::optional<std::string>* out);

// ---- Query, VectorQuery (query_values.cc) ----
// Borrowed pointer to the engine form of a Query instance, or nullptr (no
// exception set) when `o` is not a Query of this module.
const query::Query* PyQueryRecord(const ModuleState* state, PyObject* o);

// ---- rerankers (rerank.cc) ----
struct RerankerChoice {
  enum class Kind { kNone, kWeighted, kRrf, kCustom } kind = Kind::kNone;
  std::vector<double> weights;  // kWeighted
  double rank_constant = 60;    // kRrf
};
// None, a WeightedReRanker (or subclass; checked first, so an object that is
// both counts as weighted), an RrfReRanker (or subclass), or anything else.
RerankerChoice ClassifyReranker(const ModuleState* state, PyObject* reranker);

// ---- CollectionStats (stats.cc) ----
PyObject* NewPyCollectionStats(const ModuleState* state, const query::StatsSnapshot& s);

// ---- DiskANN runtime flag (config.cc) ----
// Marks the DiskANN runtime as loaded (load_diskann_plugin, index builds).
void SetDiskAnnRuntimeLoaded();

// ---- Collection query methods (collection_query.cc) ----
PyObject* collection_get_stats(PyObject* self, void*);
PyObject* collection_collect_stats(PyObject* self, PyObject*);
PyObject* collection_stats_status(PyObject* self, PyObject*);
PyObject* collection_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* collection_query_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* collection_group_by_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* collection_delete_by_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames);
PyObject* collection_delete_by_filter_status(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames);
// The signed docstring of one of the methods above (by Python name), or
// nullptr for any other name.
const char* CollectionQueryMethodDoc(const char* name);
extern const char kStatsPropertyDoc[];

}  // namespace tarn::py

#endif  // TARN_PYTHON_QUERY_VALUES_H_
