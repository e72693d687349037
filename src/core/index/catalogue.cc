#include "core/index/catalogue.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "core/base/numeric.h"
#include "core/engine/field_indexes.h"
#include "core/index/column_nodes.h"
#include "core/index/diskann_build.h"
#include "core/index/hnsw.h"
#include "core/index/ivf.h"
#include "core/index/metrics.h"
#include "core/index/state/index_desc.h"
#include "core/index/vamana.h"

namespace tarn::vec {
namespace {

// Which builder a map's `type` selects at build time.
using Family = IndexKind;

Family BuildFamily(const IndexDesc& desc) { return desc.type.BuildKind(); }

Result<uint32_t> BuildMetric(const IndexDesc& desc) {
  return CheckedMetric(desc.metric_type.value.value_or(kIP));
}

// The graph over the column's dense f32 vectors, in document order.
Result<GraphState> BuildGraph(const CollectionEngine& engine, const std::string& field, uint32_t m,
                              uint32_t metric) {
  const ColumnNodes column = DenseF32Nodes(engine, field);
  const std::vector<FloatSpan>& nodes = column.vectors;
  const std::vector<std::string_view>& ids = column.ids;
  Result<HnswBuild> built = BuildHnsw(nodes, m, metric);
  if (!built.ok()) return built.status();
  const HnswBuild& b = built.value();
  return GraphFromNodes(ids, b.offsets, b.neighbors, b.entries);
}

// The Vamana graph over the column's dense f32 vectors, in document order.
// Only the nodes of the first node's length have lists, so only they become
// `adj` members.
Result<GraphState> BuildVamanaGraph(const CollectionEngine& engine, const std::string& field,
                                    const VamanaOptions& options) {
  const ColumnNodes column = DenseF32Nodes(engine, field);
  const std::vector<FloatSpan>& nodes = column.vectors;
  const std::vector<std::string_view>& ids = column.ids;
  Result<VamanaBuild> built = BuildVamana(nodes, options);
  if (!built.ok()) return built.status();
  const VamanaBuild& b = built.value();
  // Listed nodes renumbered in node order; lists and entries name only them.
  std::vector<uint32_t> listed_at(nodes.size(), 0);
  std::vector<std::string_view> listed_ids;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!b.has_list[i]) continue;
    listed_at[i] = static_cast<uint32_t>(listed_ids.size());
    listed_ids.push_back(ids[i]);
  }
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> neighbors;
  neighbors.reserve(b.neighbors.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!b.has_list[i]) continue;
    for (uint64_t j = b.offsets[i]; j < b.offsets[i + 1]; ++j) {
      neighbors.push_back(listed_at[b.neighbors[j]]);
    }
    offsets.push_back(neighbors.size());
  }
  std::vector<uint32_t> entries;
  for (uint32_t e : b.entries) entries.push_back(listed_at[e]);
  return GraphFromNodes(listed_ids, offsets, neighbors, entries);
}

// Centroids trained on, and postings over, every dense vector of the column
// (quantised ones decoded).
Result<IvfState> BuildIvf(const CollectionEngine& engine, const std::string& field, uint32_t n_list,
                          uint32_t n_iters) {
  std::vector<FloatSpan> training;
  std::vector<DenseF32> decoded;  // moving a vector keeps its buffer, so spans stay valid
  std::vector<IvfDocVector> posted(engine.count());
  for (size_t i = 0; i < engine.count(); ++i) {
    const Slot slot = engine.slot_at(i);
    FloatSpan f;
    if (engine.DenseF32Of(slot, field, &f)) {
      training.push_back(f);
      posted[i] = IvfDocVector{f, true};
    } else if (std::optional<StoredVector> v = engine.GetVector(slot, field)) {
      if (std::optional<DenseF32> view = DenseView(*v)) {
        decoded.push_back(std::move(*view));
        training.emplace_back(decoded.back());
        // Quantised vectors are listed by their decoded form: a rebuild over
        // a quantised column must not leave its lists empty.
        posted[i] = IvfDocVector{decoded.back(), true};
      }
    }
  }
  Result<std::vector<DenseF32>> centroids = TrainIvf(training, n_list, n_iters, field);
  if (!centroids.ok()) return centroids.status();
  Result<std::vector<std::vector<uint32_t>>> lists = AssignPostings(posted, centroids.value());
  if (!lists.ok()) return lists.status();

  IvfState s;
  s.centroid_offsets.push_back(0);
  for (const DenseF32& c : centroids.value()) {
    s.centroid_data.insert(s.centroid_data.end(), c.begin(), c.end());
    s.centroid_offsets.push_back(static_cast<uint32_t>(s.centroid_data.size()));
  }
  s.posting_offsets.push_back(0);
  for (const std::vector<uint32_t>& list : lists.value()) {
    for (uint32_t pos : list)
      s.posting_names.push_back(s.names.Intern(engine.id(engine.slot_at(pos))));
    s.posting_offsets.push_back(static_cast<uint32_t>(s.posting_names.size()));
  }
  return s;
}

// A map with its build results, before it is stored.
struct Built {
  json::Value params;
  std::shared_ptr<const BuiltIndex> state;
};

// The state with one family's results replaced; the other family's (a
// hand-written map may carry both) is kept.
std::shared_ptr<BuiltIndex> Replaced(const std::shared_ptr<const BuiltIndex>& prior) {
  return prior ? std::make_shared<BuiltIndex>(*prior) : std::make_shared<BuiltIndex>();
}

// The vector builder dispatch over all documents in document order; `desc`
// is the reading of `params`. The builder's keys replace whatever the map
// held under them.
Result<Built> RunVectorBuilder(const CollectionEngine& engine, const std::string& field,
                               json::Value params, const IndexDesc& desc,
                               std::shared_ptr<const BuiltIndex> prior) {
  switch (BuildFamily(desc)) {
    case Family::kHnsw: {
      Result<uint32_t> metric = BuildMetric(desc);
      if (!metric.ok()) return metric.status();
      std::optional<uint64_t> m = desc.m.value;
      if (!m) m = desc.max_degree.value;
      Result<GraphState> graph =
          BuildGraph(engine, field, Saturate32(m.value_or(16)), metric.value());
      if (!graph.ok()) return graph.status();
      std::shared_ptr<BuiltIndex> next = Replaced(prior);
      next->graph = std::move(graph.value());
      params.Erase("graph");
      return Built{std::move(params), std::move(next)};
    }
    case Family::kIvf: {
      const uint64_t n_list = desc.n_list.value.value_or(16);
      const uint64_t n_iters = desc.n_iters.value.value_or(0);
      Result<IvfState> ivf = BuildIvf(engine, field, Saturate32(n_list), Saturate32(n_iters));
      if (!ivf.ok()) return ivf.status();
      std::shared_ptr<BuiltIndex> next = Replaced(prior);
      next->ivf = std::move(ivf.value());
      params.Erase("coarse_centroids");
      params.Erase("postings");
      return Built{std::move(params), std::move(next)};
    }
    case Family::kVamana: {
      Result<uint32_t> metric = BuildMetric(desc);
      if (!metric.ok()) return metric.status();
      VamanaOptions options;
      options.max_degree = Saturate32(desc.max_degree.value.value_or(64));
      options.list_size = Saturate32(desc.search_list_size.value.value_or(100));
      options.alpha = desc.alpha.value.value_or(1.2);  // the builder reads <= 0 as 1.2
      options.saturate = desc.saturate_graph.value.value_or(false);
      options.metric = metric.value();
      Result<GraphState> graph = BuildVamanaGraph(engine, field, options);
      if (!graph.ok()) return graph.status();
      std::shared_ptr<BuiltIndex> next = Replaced(prior);
      next->graph = std::move(graph.value());
      params.Erase("graph");
      return Built{std::move(params), std::move(next)};
    }
    default:
      return Built{std::move(params), std::move(prior)};
  }
}

// A DiskANN map gets a fresh state object even when nothing was written, so
// readers cached for the column's earlier build are told apart from it.
Result<Built> RunDiskAnnBuilder(const CollectionEngine& engine, const std::string& dir,
                                const std::string& field, json::Value params,
                                std::shared_ptr<const BuiltIndex> prior) {
  if (dir.empty()) return Status::Internal("diskann build needs a collection directory");
  bool written = false;
  TARN_RETURN_IF_ERROR(BuildDiskAnn(engine, dir, field, &params, &written));
  std::shared_ptr<BuiltIndex> next = Replaced(prior);
  if (written) next->graph.reset();
  return Built{std::move(params), std::move(next)};
}

void QuantizeColumn(CollectionEngine& engine, const std::string& field, uint64_t quantize_type) {
  switch (quantize_type) {
    case 1:
      engine.ReencodeColumn(field, [](FloatSpan v) { return QuantizeFp16(v); });
      break;
    case 2:
      engine.ReencodeColumn(field, [](FloatSpan v) { return QuantizeInt8(v); });
      break;
    case 3:
      engine.ReencodeColumn(field, [](FloatSpan v) { return QuantizeInt4(v); });
      break;
    default:
      break;
  }
}

VectorSchema* FindVectorColumn(CollectionSchema& s, std::string_view name) {
  for (VectorSchema& v : s.vectors) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

FieldSchema* FindFieldColumn(CollectionSchema& s, std::string_view name) {
  for (FieldSchema& f : s.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// ---- Scalar and full-text index maps ----

// Builds the field's inverted or full-text index and installs it, replacing
// any earlier one. A full-text map gains `tokenizer`. Only the numeric types
// build (a map spelling "invert" or "fts" is recorded as it is, and only a
// load's rebuild reads it). Runs only after every
// check of create_index passed, so a failed call leaves no index behind.
void InstallFieldIndex(CollectionEngine& engine, const std::string& field, Family family,
                       json::Value* map) {
  if (family == Family::kInvert) {
    const json::Value* range = map->Find("enable_range_optimization");
    const bool range_enabled = range != nullptr && range->is_bool() && range->as_bool();
    engine.mutable_field_indexes().Put(field, BuildInvertedIndex(engine, field, range_enabled));
    return;
  }
  const json::Value* name = map->Find("tokenizer_name");
  std::string tokenizer(name != nullptr && name->is_string() ? name->as_string() : "standard");
  map->Set("tokenizer", json::Value(tokenizer));
  engine.mutable_field_indexes().Put(field, BuildFtsIndex(engine, field, std::move(tokenizer)));
}

}  // namespace

Status CreateIndex(CollectionEngine& engine, const std::string& field,
                   std::optional<json::Value> params, uint32_t concurrency,
                   const std::string& dir) {
  json::Value map = params ? std::move(*params) : json::Value(json::Object{});
  if (!map.is_object()) return Status::InvalidArgument("unsupported index_param type");
  json::Canonicalize(map);
  const IndexDesc desc = DescribeIndexMap(&map);
  const Family family = BuildFamily(desc);
  std::shared_ptr<const BuiltIndex> state = AbsorbBuildResults(&map);
  if (family == Family::kDiskAnn) {
    // The file is named after the column: an unknown name must not write one.
    if (FindVectorColumn(engine.mutable_schema(), field) == nullptr &&
        FindFieldColumn(engine.mutable_schema(), field) == nullptr) {
      return Status::InvalidArgument("column not found for build_index: " + field);
    }
    Result<Built> built = RunDiskAnnBuilder(engine, dir, field, std::move(map), std::move(state));
    if (!built.ok()) return built.status();
    map = std::move(built.value().params);
    state = std::move(built.value().state);
  } else if (family != Family::kInvert && family != Family::kFts) {
    Result<Built> built = RunVectorBuilder(engine, field, std::move(map), desc, std::move(state));
    if (!built.ok()) return built.status();
    map = std::move(built.value().params);
    state = std::move(built.value().state);
  }
  // The column is checked before anything is re-encoded: quantisation is
  // lossy and must not touch vectors of a call that fails.
  CollectionSchema& schema = engine.mutable_schema();
  VectorSchema* vector_column = FindVectorColumn(schema, field);
  FieldSchema* scalar_column = vector_column ? nullptr : FindFieldColumn(schema, field);
  if (vector_column == nullptr && scalar_column == nullptr) {
    return Status::InvalidArgument("column not found for build_index: " + field);
  }
  if ((family == Family::kInvert || family == Family::kFts) && !map.Find("type")->is_string()) {
    InstallFieldIndex(engine, field, family, &map);
  }
  if (std::optional<uint64_t> q = desc.quantize_type.value) {
    QuantizeColumn(engine, field, *q);
  }
  map.Set("built", json::Value(true));
  map.Set("concurrency", json::Value(uint64_t{concurrency}));
  if (vector_column != nullptr) {
    vector_column->index_param = std::move(map);
    vector_column->index_state = std::move(state);
    DescribeColumn(vector_column);
    engine.RelinkIndexes();
  } else {
    // Scalar index maps stay plain JSON.
    scalar_column->index_param = IndexParamValue(map, state.get());
  }
  return Status::OK();
}

Status DropIndex(CollectionEngine& engine, const std::string& field) {
  CollectionSchema& schema = engine.mutable_schema();
  if (VectorSchema* v = FindVectorColumn(schema, field)) {
    v->index_param.reset();
    v->index_state.reset();
    v->index_desc.reset();
    engine.RelinkIndexes();
    return Status::OK();
  }
  if (FieldSchema* f = FindFieldColumn(schema, field)) {
    f->index_param.reset();
    return Status::OK();
  }
  return Status::NotFound("column not found for drop_index: " + field);
}

Status RebuildAnnMetadata(CollectionEngine& engine, const std::string& dir) {
  const CollectionSchema& schema = engine.schema();
  std::vector<std::pair<size_t, Built>> rebuilt;
  for (size_t i = 0; i < schema.vectors.size(); ++i) {
    const VectorSchema& column = schema.vectors[i];
    if (!column.index_param || !column.index_param->is_object()) continue;
    IndexDesc scratch;
    const IndexDesc& desc = DescOf(column, &scratch);
    Result<Built> built =
        BuildFamily(desc) == Family::kDiskAnn
            ? RunDiskAnnBuilder(engine, dir, column.name, *column.index_param, column.index_state)
            : RunVectorBuilder(engine, column.name, *column.index_param, desc, column.index_state);
    if (!built.ok()) return built.status();
    rebuilt.emplace_back(i, std::move(built.value()));
  }
  CollectionSchema& target = engine.mutable_schema();
  for (auto& [i, built] : rebuilt) {
    target.vectors[i].index_param = std::move(built.params);
    target.vectors[i].index_state = std::move(built.state);
    DescribeColumn(&target.vectors[i]);
  }
  engine.RelinkIndexes();
  return Status::OK();
}

}  // namespace tarn::vec
