// CollectionStats: a read-only snapshot of a collection's counters and
// index summary, made only by the Collection's stats methods.
#include <new>

#include "python/bindings.h"
#include "python/convert.h"
#include "python/query_values.h"

namespace tarn::py {
namespace {

using query::StatsSnapshot;

// Same layout rule as the schema records: the header comes first, then the snapshot held by value,
// constructed by placement new in NewPyCollectionStats.
struct StatsObject {
  PyObject_HEAD StatsSnapshot rec;
};

// This is an unchecked cast; it is reached only through this type's getters and dealloc.
StatsSnapshot& Rec(PyObject* self) { return reinterpret_cast<StatsObject*>(self)->rec; }

// This mirrors record_dealloc: the type is read first, the snapshot is destroyed before tp_free,
// then the type reference taken by tp_alloc is dropped.
void stats_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Rec(self).~StatsSnapshot();
  type->tp_free(self);
  Py_DECREF(type);
}

// The name is a string, so it gets its own getter rather than a Counter.
PyObject* stats_get_collection_name(PyObject* self, void*) {
  return Guard(self, [&] { return Str(Rec(self).collection_name); });
}

// read_only is a bool, so it also gets its own getter instead of going through stats_get_counter.
PyObject* stats_get_read_only(PyObject* self, void*) {
  return PyBool_FromLong(Rec(self).read_only);
}

// closure: the counter's member pointer, boxed in kCounters below.
struct Counter {
  // A pointer to a uint64_t member lets one getter serve every counter by applying it to the
  // snapshot.
  uint64_t StatsSnapshot::*member;
};

PyObject* stats_get_counter(PyObject* self, void* closure) {
  // For example, closure &k_doc_count yields Rec(self).doc_count, returned as an unsigned Python
  // int so all 64 bits fit.
  return PyLong_FromUnsignedLongLong(Rec(self).*(static_cast<const Counter*>(closure)->member));
}

// Each use defines const Counter k_<name> holding &StatsSnapshot::<name>; a name that is not a
// uint64_t member of StatsSnapshot does not compile.
#define COUNTER(name) \
  const Counter k_##name { &StatsSnapshot::name }
// Every counter needs both a line here and a GET entry below, since GET refers to k_<name> by
// name.
COUNTER(doc_count);
COUNTER(wal_active_seq);
COUNTER(wal_checkpoint_seq);
COUNTER(wal_ops_since_checkpoint);
COUNTER(wal_bytes_since_checkpoint);
COUNTER(indexed_field_count);
COUNTER(ivf_index_count);
COUNTER(hnsw_index_count);
COUNTER(ivf_centroid_count);
COUNTER(ivf_posting_count);
COUNTER(hnsw_graph_node_count);
COUNTER(hnsw_graph_edge_count);
COUNTER(query_count);
COUNTER(fts_query_count);
COUNTER(ann_hnsw_query_count);
COUNTER(ann_ivf_query_count);
COUNTER(ann_linear_query_count);
COUNTER(ann_queries_with_filter_count);
COUNTER(ann_queries_with_radius_count);
COUNTER(ann_queries_with_refiner_count);
COUNTER(ann_prefetch_query_count);
COUNTER(ann_candidates_scanned_total);
COUNTER(ann_candidates_scanned_max);
COUNTER(ann_recent_window_size);
COUNTER(ann_recent_candidates_avg);
COUNTER(ann_recent_candidates_max);
COUNTER(ann_hnsw_recent_candidates_avg);
COUNTER(ann_hnsw_recent_candidates_max);
COUNTER(ann_ivf_recent_candidates_avg);
COUNTER(ann_ivf_recent_candidates_max);
COUNTER(ann_linear_recent_candidates_avg);
COUNTER(ann_linear_recent_candidates_max);
COUNTER(diskann_index_count);
COUNTER(ann_diskann_query_count);
COUNTER(ann_diskann_recent_candidates_avg);
COUNTER(ann_diskann_recent_candidates_max);
#undef COUNTER

// The attribute name is the stringised member name and the closure is the matching k_ object. The
// const_cast is needed only because PyGetSetDef's closure is a non-const void*; stats_get_counter
// reads it through a const pointer.
#define GET(name, doc) \
  { #name, stats_get_counter, nullptr, doc, const_cast < Counter*>(&k_##name) }

// In the published attribute order.
PyGetSetDef stats_getset[] = {
    {"collection_name", stats_get_collection_name, nullptr, "The schema's name.", nullptr},
    GET(doc_count, "Number of documents, duplicates of an id included."),
    {"read_only", stats_get_read_only, nullptr, "Whether the collection is read-only.", nullptr},
    GET(wal_active_seq, "Active log segment (0 when the manifest cannot be read)."),
    GET(wal_checkpoint_seq,
        "Segment of the last checkpoint (0 when the manifest cannot be "
        "read)."),
    GET(wal_ops_since_checkpoint, "Operations logged by this handle since the last checkpoint."),
    GET(wal_bytes_since_checkpoint, "Bytes logged by this handle since the last checkpoint."),
    GET(indexed_field_count, "Vector columns with an index parameter map."),
    GET(ivf_index_count, "Vector columns with an IVF index."),
    GET(hnsw_index_count, "Vector columns with an HNSW index."),
    GET(ivf_centroid_count, "Centroids over all IVF indexes."),
    GET(ivf_posting_count, "Posting entries over all IVF indexes."),
    GET(hnsw_graph_node_count, "Graph nodes over all HNSW indexes."),
    GET(hnsw_graph_edge_count, "Graph edges over all HNSW indexes."),
    GET(query_count, "Queries run."),
    GET(fts_query_count, "Full-text queries run."),
    GET(ann_hnsw_query_count, "Searches served by the graph search."),
    GET(ann_ivf_query_count, "Searches served by the IVF probe."),
    GET(ann_linear_query_count, "Searches served by the exhaustive scan."),
    GET(ann_queries_with_filter_count, "Queries with a filter."),
    GET(ann_queries_with_radius_count, "Queries with a radius."),
    GET(ann_queries_with_refiner_count, "Queries using the refiner."),
    GET(ann_prefetch_query_count, "Queries using prefetch settings."),
    GET(ann_candidates_scanned_total, "Candidates produced by all searches."),
    GET(ann_candidates_scanned_max, "Most candidates produced by one search."),
    GET(ann_recent_window_size, "Searches in the recent window (at most 128)."),
    GET(ann_recent_candidates_avg, "Average candidates over the recent window (rounded down)."),
    GET(ann_recent_candidates_max, "Most candidates in the recent window."),
    GET(ann_hnsw_recent_candidates_avg, "Average candidates of recent graph searches."),
    GET(ann_hnsw_recent_candidates_max, "Most candidates of recent graph searches."),
    GET(ann_ivf_recent_candidates_avg, "Average candidates of recent IVF probes."),
    GET(ann_ivf_recent_candidates_max, "Most candidates of recent IVF probes."),
    GET(ann_linear_recent_candidates_avg, "Average candidates of recent exhaustive scans."),
    GET(ann_linear_recent_candidates_max, "Most candidates of recent exhaustive scans."),
    GET(diskann_index_count, "Vector columns with a DiskANN or Vamana index."),
    GET(ann_diskann_query_count, "Queries answered from a DiskANN file."),
    GET(ann_diskann_recent_candidates_avg, "Average candidates of recent DiskANN queries."),
    GET(ann_diskann_recent_candidates_max, "Most candidates of recent DiskANN queries."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef GET

// tp_new is NoConstructor; objects are built by NewPyCollectionStats, which calls tp_alloc
// directly and so bypasses tp_new.
PyType_Slot stats_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing snapshot of collection runtime statistics.")},
    {Py_tp_new, reinterpret_cast<void*>(NoConstructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stats_dealloc)},
    {Py_tp_getset, stats_getset},
    {0, nullptr},
};

// The basic size covers the snapshot held by value.
PyType_Spec stats_spec = {"tarn_native.CollectionStats", sizeof(StatsObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, stats_slots};

}  // namespace

bool AddCollectionStatsType(PyObject* module) {
  ModuleState* state = GetModuleState(module);
  // This must run before NewPyCollectionStats, which allocates from the stored type without
  // checking it for null.
  state->CollectionStats = AddHeapType(module, &stats_spec, "CollectionStats");
  return state->CollectionStats != nullptr;
}

PyObject* NewPyCollectionStats(const ModuleState* state, const query::StatsSnapshot& s) {
  return Guard(state, [&]() -> PyObject* {
    PyTypeObject* type = state->CollectionStats;
    // tp_alloc zero-fills the instance and takes a type reference that stats_dealloc gives back.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // The snapshot is copied in, so the object does not depend on s after this returns.
    new (&Rec(self)) StatsSnapshot(s);
    return self;
  });
}

}  // namespace tarn::py
