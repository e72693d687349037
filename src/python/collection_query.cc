// The Collection methods that run queries, delete by filter and report
// statistics.
//
// Queries convert their arguments with the GIL, then release it around the
// core call, which takes the shared engine lock itself; results become
// Python objects only after the lock is gone. A user-supplied reranker is
// called with neither the engine lock nor anything else of ours held, so it
// may call back into the same collection.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/filter/filter.h"
#include "python/bindings.h"
#include "python/collection.h"
#include "python/convert.h"
#include "python/query_values.h"
#include "python/status.h"

namespace tarn::py {

const char kStatsPropertyDoc[] =
    "A new CollectionStats snapshot of the collection's counters and indexes.";

namespace {

using storage::CollectionHandle;

// Returns its own copy of the shared pointer, so the handle stays alive through the GIL-free core
// calls for as long as the local holds it.
std::shared_ptr<CollectionHandle> HandleOf(PyObject* self) {
  return reinterpret_cast<CollectionObject*>(self)->handle;
}

// The order fixes the slots of `a` in ParseQuery, from queries in a[0] to reranker in a[6]. The
// default strings must match QueryArgs' initial values, because an omitted topk leaves a[2] null
// and topk keeps 10.
const std::initializer_list<Param> kQueryParams = {
    {"queries", "None"},       {"vectors", "None", true},         {"topk", "10", true},
    {"filter", "None", true},  {"include_vector", "False", true}, {"output_fields", "None", true},
    {"reranker", "None", true}};
// group_field has no default string, and ParseGroupBy converts a[2] unconditionally; "3" and "0"
// match the initial group_topk and max_groups in QueryArgs.
const std::initializer_list<Param> kGroupByParams = {{"queries", "None"},
                                                     {"vectors", "None", true},
                                                     {"group_field", nullptr, true},
                                                     {"group_topk", "3", true},
                                                     {"max_groups", "0", true},
                                                     {"filter", "None", true},
                                                     {"include_vector", "False", true},
                                                     {"output_fields", "None", true}};
const std::initializer_list<Param> kFilterParams = {{"filter"}};

constexpr const char kQueriesType[] = "queries must be a Query or a list of Query objects";

// An omitted argument (null slot) and an explicit None both count as not given.
bool Given(PyObject* o) { return o != nullptr && o != Py_None; }

// Arguments of query and GroupByQuery after conversion; the two query
// sources stay borrowed from the call.
struct QueryArgs {
  PyObject* queries = nullptr;
  PyObject* vectors = nullptr;
  uint64_t topk = 10;
  std::optional<std::string> filter;
  bool include_vector = false;
  std::optional<std::vector<std::string>> output_fields;
  // Kept raw; ClassifyReranker decides later whether it is built in or custom.
  PyObject* reranker = nullptr;
  // The group_* fields are read only by GroupByQuery; query leaves them at their defaults.
  std::string group_field;
  uint64_t group_topk = 3;
  uint64_t max_groups = 0;

  // The Projection points into output_fields, so it must not outlive this QueryArgs. A null
  // pointer keeps every field, while an empty list keeps none.
  query::Projection projection() const {
    return query::Projection{output_fields ? &*output_fields : nullptr, include_vector};
  }
};

bool ConvertCommon(PyObject* filter, PyObject* include_vector, PyObject* output_fields,
                   QueryArgs* out) {
  if (!OptStrArg("filter", filter, &out->filter)) return false;
  if (include_vector != nullptr &&
      !BoolArg("include_vector", include_vector, &out->include_vector)) {
    return false;
  }
  // Only a given output_fields creates the optional; None leaves it empty, which later means all
  // fields are kept.
  if (Given(output_fields)) {
    out->output_fields.emplace();
    if (!StrListArg("output_fields", output_fields, &*out->output_fields)) return false;
  }
  return true;
}

// Argument errors are TypeErrors in both forms, so parsing stays out of the
// part that a `_status` twin turns into a status.
bool ParseQuery(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                QueryArgs* out) {
  PyObject* a[7];
  if (!ParseArgs(fname, kQueryParams, args, nargs, kwnames, a)) return false;
  out->queries = a[0];
  out->vectors = a[1];
  if (a[2] != nullptr && !U64Arg("topk", a[2], &out->topk)) return false;
  out->reranker = a[6];
  return ConvertCommon(a[3], a[4], a[5], out);
}

// Parsing is like ParseQuery, with the fixed name "GroupByQuery" and the group arguments in slots
// a[2] to a[4].
bool ParseGroupBy(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, QueryArgs* out) {
  PyObject* a[8];
  if (!ParseArgs("GroupByQuery", kGroupByParams, args, nargs, kwnames, a)) return false;
  out->queries = a[0];
  out->vectors = a[1];
  if (!StrArg("group_field", a[2], &out->group_field)) return false;
  if (a[3] != nullptr && !U64Arg("group_topk", a[3], &out->group_topk)) return false;
  if (a[4] != nullptr && !U64Arg("max_groups", a[4], &out->max_groups)) return false;
  return ConvertCommon(a[5], a[6], a[7], out);
}

// Sets the ValueError and returns nullptr; the bool helpers below use it with a comma expression
// to return false instead.
PyObject* ValueError(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

// The query list from `queries` or its deprecated alias `vectors`, each
// Query copied into its engine form. Empty when neither is given.
bool ResolveQueries(const ModuleState* state, const QueryArgs& in, std::vector<query::Query>* out) {
  PyObject* source = in.queries;
  // Both sources given is rejected outright rather than one being preferred.
  if (Given(in.queries) && Given(in.vectors)) {
    return ValueError("Cannot specify both 'queries' and 'vectors'."), false;
  }
  if (!Given(in.queries) && Given(in.vectors)) {
    // The alias keeps working even where warnings are turned into errors.
    if (!Warn("The 'vectors' parameter is deprecated; use 'queries' instead.",
              PyExc_DeprecationWarning)) {
      PyErr_Clear();
    }
    source = in.vectors;
  }
  // With neither source given this returns success with an empty list; each caller then raises its
  // own "No query" error.
  if (!Given(source)) return true;
  if (const query::Query* q = PyQueryRecord(state, source)) {
    out->push_back(*q);
    return true;
  }
  // A str is a sequence but is refused here, so that a string is not split into characters; any
  // other non-sequence is refused as well.
  if (PyUnicode_Check(source) || !PySequence_Check(source)) return ValueError(kQueriesType), false;
  Ref items = Ref::Steal(PySequence_List(source));
  if (!items) {
    // Errors that are not Exceptions, such as a KeyboardInterrupt, propagate unchanged; ordinary
    // errors are replaced by the uniform queries ValueError.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return ValueError(kQueriesType), false;
  }
  out->reserve(static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    // One non-Query element fails the whole list, e.g. `[q, "x"]` raises the ValueError, leaving
    // `out` partly filled.
    const query::Query* q = PyQueryRecord(state, PyList_GET_ITEM(items.get(), i));
    if (q == nullptr) return ValueError(kQueriesType), false;
    out->push_back(*q);
  }
  return true;
}

PyObject* DocsToList(const ModuleState* state, std::vector<Doc> docs) {
  // The list is sized up front and each slot is set once. If a Doc fails to convert, Ref frees the
  // list along with the items already stored.
  Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(docs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < docs.size(); ++i) {
    PyObject* doc = NewPyDoc(state, std::move(docs[i]));
    if (doc == nullptr) return nullptr;
    // PyList_SET_ITEM steals the new Doc reference, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), doc);
  }
  return list.release();
}

PyObject* DocsResult(const ModuleState* state, Result<std::vector<Doc>> r) {
  if (!r.ok()) return SetEngineError(r.error());
  return DocsToList(state, std::move(r).value());
}

// A copy of `d` with the query's projection applied.
Doc Project(const Doc& d, const query::Projection& p) {
  // Id and score are always copied; vectors only with include_vector. Fields are kept in the
  // document's own order, e.g. output_fields ["b"] over fields a, b, c keeps only b. A name
  // repeated in output_fields does not duplicate a field.
  Doc out;
  out.id = d.id;
  out.score = d.score;
  if (p.include_vector) out.vectors = d.vectors;
  if (p.output_fields == nullptr) {
    out.fields = d.fields;
  } else {
    for (const auto& entry : d.fields) {
      const auto& keep = *p.output_fields;
      if (std::find(keep.begin(), keep.end(), entry.first) != keep.end()) {
        out.fields.items().push_back(entry);
      }
    }
  }
  return out;
}

// Sub-queries run in the engine; their results become Python lists only
// once the engine lock is released, and the reranker runs with no lock.
PyObject* CustomRerank(const ModuleState* state, const std::shared_ptr<CollectionHandle>& handle,
                       std::vector<query::Query> queries, uint64_t k, const QueryArgs& in) {
  std::optional<Result<std::vector<std::vector<Doc>>>> r;
  {
    AllowThreads nogil;
    // RunEach is given no projection, so the sub-query documents are unprojected; the projection
    // is applied only to what the reranker returns.
    r.emplace(handle->RunEach(queries, k));
  }
  if (!r->ok()) return SetEngineError(r->error());
  std::vector<std::vector<Doc>>& lists = r->value();
  // One inner list per sub-query, in the same order as `queries`, which is the shape passed to the
  // reranker.
  Ref results = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!results) return nullptr;
  for (size_t i = 0; i < lists.size(); ++i) {
    PyObject* list = DocsToList(state, std::move(lists[i]));
    if (list == nullptr) return nullptr;
    PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), list);
  }
  Ref topk = Ref::Steal(PyLong_FromUnsignedLongLong(in.topk));
  if (!topk) return nullptr;
  // Calls `reranker.rerank(results, topk)` with the GIL held and the engine lock already released,
  // using the method name cached in the module state.
  Ref ret = Ref::Steal(PyObject_CallMethodObjArgs(in.reranker, state->str_rerank, results.get(),
                                                  topk.get(), nullptr));
  if (!ret) return nullptr;
  // Whatever the reranker returns is kept in its own order and length.
  if (PyUnicode_Check(ret.get())) {
    PyErr_SetString(PyExc_TypeError, kStrAsSequence);
    return nullptr;
  }
  if (!PySequence_Check(ret.get())) {
    PyErr_SetString(PyExc_TypeError, CannotConvert(ret.get(), "Sequence").c_str());
    return nullptr;
  }
  Ref items = Ref::Steal(PySequence_List(ret.get()));
  if (!items) return nullptr;
  const query::Projection projection = in.projection();
  std::vector<Doc> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    const Doc* doc = PyDocRecord(state, item);
    // Every returned item must be a Doc; the first one that is not fails the whole result with a
    // TypeError.
    if (doc == nullptr) {
      PyErr_SetString(PyExc_TypeError, CannotConvert(item, "Doc").c_str());
      return nullptr;
    }
    out.push_back(Project(*doc, projection));
  }
  return DocsToList(state, std::move(out));
}

// The candidate count of every sub-query of a fusion: 2 * max(topk, 10).
uint64_t SubQueryK(uint64_t topk) {
  // For example, topk 3 gives 20 and topk 50 gives 100; a topk above UINT64_MAX / 2 saturates at
  // UINT64_MAX instead of wrapping.
  uint64_t base = std::max<uint64_t>(topk, 10);
  return base > UINT64_MAX / 2 ? UINT64_MAX : 2 * base;
}

// Resolves and validates the queries and filter, then takes one of three paths: a single query, a
// custom reranker with Python-side fusion, or fusion in the engine.
PyObject* QueryImpl(const ModuleState* state, PyObject* self, const QueryArgs& in) {
  std::vector<query::Query> queries;
  if (!ResolveQueries(state, in, &queries)) return nullptr;
  if (queries.empty()) return ValueError("No query to execute");
  std::optional<std::string> filter;
  // A blank or absent filter leaves `filter` empty, so each query keeps its own filter_expr.
  if (!CheckFilter(in.filter, &filter)) return nullptr;
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  const query::Projection projection = in.projection();

  // With one query the reranker is not consulted, and the sub-query budget k is not used; topk
  // goes straight to the engine.
  if (queries.size() == 1) {  // a reranker has nothing to fuse
    if (filter) queries[0].filter_expr = filter;
    std::optional<Result<std::vector<Doc>>> r;
    {
      AllowThreads nogil;
      r.emplace(handle->Query(queries[0], in.topk, projection));
    }
    return DocsResult(state, std::move(*r));
  }

  // Every sub-query gets the same enlarged candidate count, so fusion has more than topk documents
  // from each to choose from.
  const uint64_t k = SubQueryK(in.topk);
  RerankerChoice choice = ClassifyReranker(state, in.reranker);
  if (choice.kind == RerankerChoice::Kind::kCustom) {
    if (filter) {
      // The call-level filter replaces each sub-query's own filter before the sub-queries run.
      for (query::Query& q : queries) q.filter_expr = filter;
    }
    return CustomRerank(state, handle, std::move(queries), k, in);
  }
  query::FusionRequest request;
  // RRF and weighted min-max are chosen from the reranker kind; the rank constant comes from the
  // choice only for RRF and is otherwise 60.
  request.rrf = choice.kind == RerankerChoice::Kind::kRrf;
  request.minmax = choice.kind == RerankerChoice::Kind::kWeighted;
  request.rank_constant = request.rrf ? choice.rank_constant : 60;
  request.filter = std::move(filter);
  request.topk = in.topk;
  for (size_t i = 0; i < queries.size(); ++i) {
    // Missing weights default to 1.0, e.g. three queries with weights [0.7] get 0.7, 1.0 and 1.0.
    double weight = i < choice.weights.size() ? choice.weights[i] : 1.0;
    request.queries.push_back({std::move(queries[i]), weight, k});
  }
  std::optional<Result<std::vector<Doc>>> r;
  {
    AllowThreads nogil;
    r.emplace(handle->Fuse(std::move(request), projection));
  }
  return DocsResult(state, std::move(*r));
}

PyObject* GroupByImpl(const ModuleState* state, PyObject* self, const QueryArgs& in) {
  std::vector<query::Query> queries;
  if (!ResolveQueries(state, in, &queries)) return nullptr;
  if (queries.empty()) return ValueError("No query to execute for GroupByQuery");
  // The empty group_field check comes after query resolution, so a missing query is reported
  // first.
  if (in.group_field.empty()) return ValueError("group_field must not be empty");
  std::optional<std::string> filter;
  if (!CheckFilter(in.filter, &filter)) return nullptr;

  query::GroupByRequest request;
  // Only the first query is searched; any further queries are resolved and checked, then dropped.
  request.query = std::move(queries[0]);  // the others are not searched
  if (filter) request.query.filter_expr = std::move(filter);
  request.group_field = in.group_field;
  // A group_topk of 0 is raised to 1, while max_groups passes through unchanged, including 0.
  request.group_topk = std::max<uint64_t>(in.group_topk, 1);
  request.max_groups = in.max_groups;
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  std::optional<Result<std::vector<std::pair<std::string, std::vector<Doc>>>>> r;
  {
    AllowThreads nogil;
    r.emplace(handle->GroupBy(std::move(request), in.projection()));
  }
  if (!r->ok()) return SetEngineError(r->error());
  // Keys are inserted in the order the engine returns groups; a repeated key would overwrite the
  // earlier list.
  Ref dict = Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  for (auto& [key, docs] : r->value()) {
    Ref k = Ref::Steal(Str(key));
    Ref list = Ref::Steal(DocsToList(state, std::move(docs)));
    // A failure on any group returns nullptr, and the Refs release the dict and the pieces built
    // so far.
    if (!k || !list || PyDict_SetItem(dict.get(), k.get(), list.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Returns None with *count set to the number of matched documents.
PyObject* DeleteByFilterImpl(PyObject* self, const std::string& filter, uint64_t* count) {
  *count = 0;
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  // The read-only check comes before the filter is examined, so a read-only handle refuses even a
  // blank filter.
  if (handle->read_only()) return ValueError("collection is read-only");
  // A blank filter deletes nothing and returns None with a count of 0.
  if (query::IsBlankFilter(filter)) Py_RETURN_NONE;
  std::optional<std::string> checked;
  // This only validates the syntax; the engine receives the original text.
  if (!CheckFilter(filter, &checked)) return nullptr;
  std::optional<Result<uint64_t>> r;
  {
    AllowThreads nogil;
    r.emplace(handle->DeleteByFilter(filter));
  }
  if (!r->ok()) return SetEngineError(r->error());
  *count = r->value();
  Py_RETURN_NONE;
}

bool ParseFilterArg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::string* filter) {
  PyObject* a[1];
  // The filter is required and must be a str.
  return ParseArgs(fname, kFilterParams, args, nargs, kwnames, a) && StrArg("filter", a[0], filter);
}

PyObject* StatsImpl(const ModuleState* state, PyObject* self) {
  // Unlike the query paths, Stats runs with the GIL held.
  Result<query::StatsSnapshot> r = HandleOf(self)->Stats();
  if (!r.ok()) return SetEngineError(r.error());
  return NewPyCollectionStats(state, r.value());
}

}  // namespace

// Leaves `out` untouched when the text is absent or blank. On a parse error it raises ValueError
// with the parser's message; if that message cannot be built, the exception Str set stays instead.
bool CheckFilter(const std::optional<std::string>& text, std::optional<std::string>* out) {
  if (!text || query::IsBlankFilter(*text)) return true;
  auto parsed = query::ParseFilter(*text);
  if (!parsed.ok()) {
    Ref msg = Ref::Steal(Str(parsed.error().Display()));
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
    return false;
  }
  *out = *text;
  return true;
}

// ---- methods ---------------------------------------------------------------

PyObject* collection_get_stats(PyObject* self, void*) {
  // The `stats` property getter; it builds a new snapshot on every access, just as collect_stats
  // does.
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    return state != nullptr ? StatsImpl(state, self) : nullptr;
  });
}

PyObject* collection_collect_stats(PyObject* self, PyObject*) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    return state != nullptr ? StatsImpl(state, self) : nullptr;
  });
}

PyObject* collection_stats_status(PyObject* self, PyObject*) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    // A failure is wrapped as a StatusWithStats; FailValue::kNone sets the value it carries.
    return ToStatusWith(state, state->StatusWithStats, StatsImpl(state, self), FailValue::kNone);
  });
}

PyObject* collection_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    QueryArgs in;
    if (!ParseQuery("query", args, nargs, kwnames, &in)) return nullptr;
    const ModuleState* state = StateOf(self);
    return state != nullptr ? QueryImpl(state, self, in) : nullptr;
  });
}

PyObject* collection_query_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    QueryArgs in;
    if (!ParseQuery("query_status", args, nargs, kwnames, &in)) return nullptr;
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    // A failed query becomes a StatusWithDocs; FailValue::kEmptyList sets the value it carries.
    return ToStatusWith(state, state->StatusWithDocs, QueryImpl(state, self, in),
                        FailValue::kEmptyList);
  });
}

PyObject* collection_group_by_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    QueryArgs in;
    if (!ParseGroupBy(args, nargs, kwnames, &in)) return nullptr;
    const ModuleState* state = StateOf(self);
    return state != nullptr ? GroupByImpl(state, self, in) : nullptr;
  });
}

PyObject* collection_delete_by_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string filter;
    if (!ParseFilterArg("delete_by_filter", args, nargs, kwnames, &filter)) return nullptr;
    uint64_t count = 0;
    return DeleteByFilterImpl(self, filter, &count);
  });
}

PyObject* collection_delete_by_filter_status(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string filter;
    if (!ParseFilterArg("delete_by_filter_status", args, nargs, kwnames, &filter)) {
      return nullptr;
    }
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    uint64_t count = 0;
    PyObject* done = DeleteByFilterImpl(self, filter, &count);
    // On failure the count is not reported; ToStatusWith gets nullptr and builds the failed status
    // with FailValue::kZero.
    if (done == nullptr) {
      return ToStatusWith(state, state->StatusWithCount, nullptr, FailValue::kZero);
    }
    // On success the None result is dropped and the matched count becomes the status value.
    Py_DECREF(done);
    return ToStatusWith(state, state->StatusWithCount, PyLong_FromUnsignedLongLong(count),
                        FailValue::kZero);
  });
}

// Same lookup as CollectionIndexMethodDoc, over the query, delete and stats methods; any other
// name yields nullptr.
const char* CollectionQueryMethodDoc(const char* name) {
  struct DocEntry {
    const char* name;
    std::initializer_list<Param> params;
    const char* body;
  };
  static const DocEntry kDocs[] = {
      {"collect_stats", {}, "A CollectionStats snapshot (the same as the `stats` property)."},
      {"stats_status", {}, "A CollectionStats snapshot, as a StatusWithStats."},
      {"query", kQueryParams, "Vector similarity search with optional filtering and re-ranking."},
      {"query_status", kQueryParams,
       "Vector similarity search with optional filtering and re-ranking; returns a "
       "StatusWithDocs."},
      {"GroupByQuery", kGroupByParams,
       "Runs the first query with a large candidate budget and groups the results by the "
       "value of `group_field`: a dict of group key to its best documents, best first."},
      {"delete_by_filter", kFilterParams, "Deletes every document the filter expression matches."},
      {"delete_by_filter_status", kFilterParams,
       "Deletes every document the filter expression matches; returns a StatusWithCount "
       "holding the number of documents that matched."},
  };
  for (const DocEntry& d : kDocs) {
    if (std::string_view(d.name) == name) return MethodDoc(d.name, d.params, d.body);
  }
  return nullptr;
}

}  // namespace tarn::py
