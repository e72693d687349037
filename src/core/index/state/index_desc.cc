/*
 * Reads a JSON index parameter map into a typed IndexDesc and merges a column's reading with a
 * query's. IndexType::Read keeps the `type` entry as one of the known string forms, a non-negative
 * code, or kOther, and each classifying method answers one consumer's question from that pair,
 * mostly through Is, which accepts either the named form or its numeric code. DescribeIndexMap
 * fills every parameter through small readers that record key presence apart from a value of the
 * expected kind. OverlayIndexDesc then uses that presence so each key a query writes replaces the
 * column's.
 */
#include "core/index/state/index_desc.h"

#include <memory>
#include <string>
#include <string_view>

#include "core/base/numeric.h"

namespace tarn {

// A null pointer leaves the default kAbsent. The name loop does not stop at a match, but the names
// are distinct, so at most one of them matches.
IndexType IndexType::Read(const json::Value* type) {
  IndexType t;
  if (type == nullptr) return t;
  if (type->is_string()) {
    struct Name {
      std::string_view text;
      Form form;
    };
    static constexpr Name kNames[] = {
        {"hnsw", Form::kHnsw},     {"hnsw_rabitq", Form::kHnswRabitq}, {"ivf", Form::kIvf},
        {"vamana", Form::kVamana}, {"diskann", Form::kDiskAnn},        {"invert", Form::kInvert},
        {"fts", Form::kFts},
    };
    // Set before the scan so that a string matching no name reads as kOther, which still counts as
    // present(), rather than as absent.
    t.form_ = Form::kOther;
    for (const Name& n : kNames) {
      if (type->as_string() == n.text) t.form_ = n.form;
    }
    return t;
  }
  // A present `type` that is negative, fractional, boolean or a JSON null falls to kOther here,
  // since NonNegInt accepts only kUInt values and non-negative kInt values.
  if (std::optional<uint64_t> code = NonNegInt(type)) {
    t.form_ = Form::kCode;
    t.code_ = *code;
  } else {
    t.form_ = Form::kOther;
  }
  return t;
}

// Each check accepts either spelling. For example, "hnsw_rabitq" and code 4 both give kHnsw, while
// codes 12 to 14 give kNone.
IndexKind IndexType::BuildKind() const {
  if (Is(Form::kHnsw, 1) || Is(Form::kHnswRabitq, 4)) return IndexKind::kHnsw;
  if (Is(Form::kIvf, 2)) return IndexKind::kIvf;
  if (Is(Form::kVamana, 6)) return IndexKind::kVamana;
  if (Is(Form::kDiskAnn, 5)) return IndexKind::kDiskAnn;
  // The scalar builders take their codes only; a string form builds nothing.
  if (form_ == Form::kCode && code_ == 10) return IndexKind::kInvert;
  if (form_ == Form::kCode && code_ == 11) return IndexKind::kFts;
  return IndexKind::kNone;
}

// Codes 12, 13 and 14 have no string form and are accepted only here. The forms kIvf, kInvert,
// kFts, kOther and kAbsent all return false.
bool IndexType::GraphSearch() const {
  switch (form_) {
    case Form::kHnsw:
    case Form::kHnswRabitq:
    case Form::kVamana:
    case Form::kDiskAnn:
      return true;
    case Form::kCode:
      return code_ == 1 || code_ == 4 || code_ == 5 || code_ == 6 || code_ == 12 || code_ == 13 ||
             code_ == 14;
    default:
      return false;
  }
}

bool IndexType::IvfProbe() const { return Is(Form::kIvf, 2); }

bool IndexType::HnswBreadth() const { return Is(Form::kHnsw, 1); }

// HNSW-RaBitQ, as "hnsw_rabitq" or code 4, falls through to kNone. Vamana is counted as kDiskAnn.
// Code 14 is counted nowhere, although GraphSearch accepts it.
IndexKind IndexType::StatsKind() const {
  if (Is(Form::kIvf, 2)) return IndexKind::kIvf;
  if (Is(Form::kHnsw, 1)) return IndexKind::kHnsw;
  if (Is(Form::kDiskAnn, 5) || Is(Form::kVamana, 6) ||
      (form_ == Form::kCode && (code_ == 12 || code_ == 13))) {
    return IndexKind::kDiskAnn;
  }
  return IndexKind::kNone;
}

// Vamana, as the string or code 6, and code 13 are not DiskANN files, although StatsKind counts
// them with DiskANN.
bool IndexType::DiskAnnFile() const {
  return Is(Form::kDiskAnn, 5) || (form_ == Form::kCode && code_ == 12);
}

namespace {

// Presence is recorded apart from value. For example, "ef": -3 reads as {true, nullopt}, and under
// Overlay it still hides the column's ef.
IndexEntry<uint64_t> UIntEntry(const json::Value& map, std::string_view key) {
  const json::Value* v = map.Find(key);
  return {v != nullptr, NonNegInt(v)};
}

// Any JSON number is accepted, integers included; a non-number leaves the value empty but the
// entry present.
IndexEntry<double> NumberEntry(const json::Value& map, std::string_view key) {
  const json::Value* v = map.Find(key);
  IndexEntry<double> e{v != nullptr, std::nullopt};
  if (v != nullptr && v->is_number()) e.value = v->number();
  return e;
}

// The value is true only for the JSON boolean true; a string "true" or the number 1 reads as
// present and false.
IndexEntry<bool> FlagEntry(const json::Value& map, std::string_view key) {
  const json::Value* v = map.Find(key);
  return {v != nullptr, v != nullptr && v->is_bool() && v->as_bool()};
}

// The whole entry is copied, so a present query entry with no value clears the column's value.
template <class T>
void Overlay(IndexEntry<T>& column, const IndexEntry<T>& query) {
  if (query.present) column = query;
}

}  // namespace

// Keys are read only from an object. A map that is an array, for example, returns present with
// is_object false and every entry absent.
IndexDesc DescribeIndexMap(const json::Value* map) {
  IndexDesc d;
  if (map == nullptr) return d;
  d.present = true;
  d.is_object = map->is_object();
  if (!d.is_object) return d;
  const json::Value& p = *map;
  d.type = IndexType::Read(p.Find("type"));
  d.metric_type = UIntEntry(p, "metric_type");
  d.quantize_type = UIntEntry(p, "quantize_type");
  d.m = UIntEntry(p, "m");
  d.max_degree = UIntEntry(p, "max_degree");
  d.n_list = UIntEntry(p, "n_list");
  d.n_iters = UIntEntry(p, "n_iters");
  d.ef = UIntEntry(p, "ef");
  d.ef_construction = UIntEntry(p, "ef_construction");
  d.search_list_size = UIntEntry(p, "search_list_size");
  d.list_size = UIntEntry(p, "list_size");
  d.nprobe = UIntEntry(p, "nprobe");
  d.prefetch_lines = UIntEntry(p, "prefetch_lines");
  d.prefetch_offset = UIntEntry(p, "prefetch_offset");
  d.radius = NumberEntry(p, "radius");
  d.alpha = NumberEntry(p, "alpha");
  d.is_linear = FlagEntry(p, "is_linear");
  d.is_using_refiner = FlagEntry(p, "is_using_refiner");
  d.saturate_graph = FlagEntry(p, "saturate_graph");
  const json::Value* graph = p.Find("graph");
  d.graph = {graph != nullptr, graph != nullptr && graph->is_object()};
  return d;
}

// Example: column {ef: 64, m: 16} overlaid with query {ef: "x"} gives m 16 and ef present with no
// value. A non-object on either side returns the query's reading whole, column settings dropped.
IndexDesc OverlayIndexDesc(const IndexDesc& column, const IndexDesc& query) {
  if (!column.present) return query;
  if (!query.present) return column;
  if (!column.is_object || !query.is_object) return query;
  IndexDesc d = column;
  if (query.type.present()) d.type = query.type;
  Overlay(d.metric_type, query.metric_type);
  Overlay(d.quantize_type, query.quantize_type);
  Overlay(d.m, query.m);
  Overlay(d.max_degree, query.max_degree);
  Overlay(d.n_list, query.n_list);
  Overlay(d.n_iters, query.n_iters);
  Overlay(d.ef, query.ef);
  Overlay(d.ef_construction, query.ef_construction);
  Overlay(d.search_list_size, query.search_list_size);
  Overlay(d.list_size, query.list_size);
  Overlay(d.nprobe, query.nprobe);
  Overlay(d.prefetch_lines, query.prefetch_lines);
  Overlay(d.prefetch_offset, query.prefetch_offset);
  Overlay(d.radius, query.radius);
  Overlay(d.alpha, query.alpha);
  Overlay(d.is_linear, query.is_linear);
  Overlay(d.is_using_refiner, query.is_using_refiner);
  Overlay(d.saturate_graph, query.saturate_graph);
  Overlay(d.graph, query.graph);
  return d;
}

}  // namespace tarn
