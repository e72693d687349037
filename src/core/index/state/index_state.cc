/*
 * Moves built index structures between a JSON parameter map and a typed, interned form.
 * AbsorbBuildResults parses `graph`, `coarse_centroids` and `postings` into a BuiltIndex and
 * erases from the map each key whose typed form writes back as read. WriteIndexParam and
 * IndexParamValue put only the erased keys back from the typed state, so a key kept raw is emitted
 * once. Identifiers are interned to uint32 names, kNoName stands for a non-string element, and
 * adjacency lists, centroids and postings are flat arrays sliced by offset arrays of count+1
 * entries. CountIndex prefers the raw key over the typed state.
 */
#include "core/index/state/index_state.h"

#include <algorithm>
#include <numeric>

namespace tarn {

namespace {

constexpr std::string_view kGraph = "graph";
constexpr std::string_view kCentroids = "coarse_centroids";
constexpr std::string_view kPostings = "postings";

// Maps each interned name to its adjacency row, or -1 for names that appear only as targets or
// entries. When a key repeats, the later row wins, which matches AdjWriteOrder keeping the last.
// Every adj_keys value must be below names.size().
void FillRowOfName(GraphState* g) {
  g->row_of_name.assign(g->names.size(), -1);
  for (size_t i = 0; i < g->adj_keys.size(); ++i) {
    g->row_of_name[g->adj_keys[i]] = static_cast<int32_t>(i);
  }
}

// Rows in the order `adj` is written: ascending by identifier, and of rows
// sharing one only the last. Empty when the rows already are in that order.
std::vector<uint32_t> AdjWriteOrder(const GraphState& g) {
  // The check uses a strict comparison, so two adjacent rows with equal identifiers count as
  // unsorted and go through the dedup below.
  const size_t n = g.adj_keys.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) {
    sorted = g.names.name(g.adj_keys[i - 1]) < g.names.name(g.adj_keys[i]);
  }
  if (sorted) return {};
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  // Example: rows keyed "b", "a", "b" (rows 0, 1, 2) sort stably to [1, 0, 2]. Row 0 is then
  // dropped because the next row has the same key, which gives [1, 2].
  std::stable_sort(rows.begin(), rows.end(), [&g](uint32_t a, uint32_t b) {
    return g.names.name(g.adj_keys[a]) < g.names.name(g.adj_keys[b]);
  });
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    // Comparing interned ids is enough here, because equal identifiers intern to the same id.
    if (i + 1 < n && g.adj_keys[rows[i + 1]] == g.adj_keys[rows[i]]) continue;
    rows[out++] = rows[i];
  }
  rows.resize(out);
  return rows;
}

// Non-string elements never reach a written typed form (such keys stay raw
// at load); a hand-made state writes them as null.
void WriteName(json::Writer& w, const Interner& names, uint32_t name) {
  // Out-of-range names are written as null, the same as kNoName, rather than read out of bounds.
  if (name == kNoName || name >= names.size()) {
    w.Null();
  } else {
    w.String(names.name(name));
  }
}

json::Value NameValue(const Interner& names, uint32_t name) {
  if (name == kNoName || name >= names.size()) return json::Value();
  return json::Value(names.name(name));
}

void WriteGraph(json::Writer& w, const GraphState& g) {
  // An empty order means the rows are already in write order, so the loop uses them as they stand
  // and builds no index vector.
  std::vector<uint32_t> order = AdjWriteOrder(g);
  const size_t rows = order.empty() ? g.adj_keys.size() : order.size();
  w.BeginObject();
  w.Key("adj");
  w.BeginObject();
  for (size_t i = 0; i < rows; ++i) {
    const uint32_t row = order.empty() ? static_cast<uint32_t>(i) : order[i];
    w.Key(g.names.name(g.adj_keys[row]));
    w.BeginArray();
    for (uint32_t j = g.adj_offsets[row]; j < g.adj_offsets[row + 1]; ++j) {
      WriteName(w, g.names, g.adj_targets[j]);
    }
    w.EndArray();
  }
  w.EndObject();
  // entry_id is written only when one was read or set, but entry_ids is always written, even when
  // empty. GraphFromJson reflects this by counting a missing entry_ids as inexact.
  if (g.has_entry_id) {
    w.Key("entry_id");
    WriteName(w, g.names, g.entry_id);
  }
  w.Key("entry_ids");
  w.BeginArray();
  for (uint32_t e : g.entry_ids) WriteName(w, g.names, e);
  w.EndArray();
  w.EndObject();
}

// Builds the same shape as WriteGraph, in the same row order, but as a json::Value.
json::Value GraphValue(const GraphState& g) {
  std::vector<uint32_t> order = AdjWriteOrder(g);
  const size_t rows = order.empty() ? g.adj_keys.size() : order.size();
  json::Object adj;
  adj.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    const uint32_t row = order.empty() ? static_cast<uint32_t>(i) : order[i];
    json::Array targets;
    targets.reserve(g.adj_offsets[row + 1] - g.adj_offsets[row]);
    for (uint32_t j = g.adj_offsets[row]; j < g.adj_offsets[row + 1]; ++j) {
      targets.push_back(NameValue(g.names, g.adj_targets[j]));
    }
    adj.emplace_back(g.names.name(g.adj_keys[row]), json::Value(std::move(targets)));
  }
  json::Object out;
  out.emplace_back("adj", json::Value(std::move(adj)));
  if (g.has_entry_id) out.emplace_back("entry_id", NameValue(g.names, g.entry_id));
  json::Array entries;
  entries.reserve(g.entry_ids.size());
  for (uint32_t e : g.entry_ids) entries.push_back(NameValue(g.names, e));
  out.emplace_back("entry_ids", json::Value(std::move(entries)));
  return json::Value(std::move(out));
}

// Each component is the 32-bit value widened, written in its 64-bit form.
void WriteCentroids(json::Writer& w, const IvfState& s) {
  w.BeginArray();
  for (size_t c = 0; c < s.centroid_count(); ++c) {
    w.BeginArray();
    for (uint32_t i = s.centroid_offsets[c]; i < s.centroid_offsets[c + 1]; ++i) {
      w.Double(static_cast<double>(s.centroid_data[i]));
    }
    w.EndArray();
  }
  w.EndArray();
}

json::Value CentroidsValue(const IvfState& s) {
  json::Array out;
  out.reserve(s.centroid_count());
  for (size_t c = 0; c < s.centroid_count(); ++c) {
    json::Array row;
    row.reserve(s.centroid_offsets[c + 1] - s.centroid_offsets[c]);
    for (uint32_t i = s.centroid_offsets[c]; i < s.centroid_offsets[c + 1]; ++i) {
      row.emplace_back(static_cast<double>(s.centroid_data[i]));
    }
    out.emplace_back(std::move(row));
  }
  return json::Value(std::move(out));
}

size_t PostingListCount(const IvfState& s) {
  // Guards against size() - 1 underflowing on a state with no offsets. One offset also gives zero
  // lists.
  return s.posting_offsets.empty() ? 0 : s.posting_offsets.size() - 1;
}

void WritePostings(json::Writer& w, const IvfState& s) {
  w.BeginArray();
  for (size_t l = 0; l < PostingListCount(s); ++l) {
    w.BeginArray();
    for (uint32_t i = s.posting_offsets[l]; i < s.posting_offsets[l + 1]; ++i) {
      WriteName(w, s.names, s.posting_names[i]);
    }
    w.EndArray();
  }
  w.EndArray();
}

json::Value PostingsValue(const IvfState& s) {
  json::Array out;
  out.reserve(PostingListCount(s));
  for (size_t l = 0; l < PostingListCount(s); ++l) {
    json::Array list;
    list.reserve(s.posting_offsets[l + 1] - s.posting_offsets[l]);
    for (uint32_t i = s.posting_offsets[l]; i < s.posting_offsets[l + 1]; ++i) {
      list.push_back(NameValue(s.names, s.posting_names[i]));
    }
    out.emplace_back(std::move(list));
  }
  return json::Value(std::move(out));
}

// A non-string element becomes kNoName, which writes back as null. The graph is then no longer
// exact and must stay raw in the map.
uint32_t InternElement(Interner& names, const json::Value& v, bool* exact) {
  if (v.is_string()) return names.Intern(v.as_string());
  *exact = false;
  return kNoName;
}

// The typed graph of a `graph` value the search can use: an object whose
// `adj` is an object. *exact tells whether WriteGraph gives it back as read.
// REQUIRES: `graph` is canonical.
bool GraphFromJson(const json::Value& graph, GraphState* g, bool* exact) {
  // Without an object `adj` nothing is absorbed, and *exact is left as the caller set it.
  const json::Value* adj = graph.Find("adj");
  if (adj == nullptr || !adj->is_object()) return false;
  *exact = true;
  // The writer emits only adj, entry_id and entry_ids, so any other member means the raw value
  // must be kept.
  for (const json::Member& m : graph.as_object()) {
    if (m.first != "adj" && m.first != "entry_id" && m.first != "entry_ids") *exact = false;
  }
  const json::Object& members = adj->as_object();
  size_t edges = 0;
  for (const json::Member& m : members) {
    if (m.second.is_array()) edges += m.second.as_array().size();
  }
  // Offsets are uint32, so a total edge count above UINT32_MAX cannot be stored and the graph is
  // rejected.
  if (edges > UINT32_MAX) return false;
  g->names.Reserve(members.size());
  g->adj_keys.reserve(members.size());
  g->adj_offsets.reserve(members.size() + 1);
  g->adj_targets.reserve(edges);
  g->adj_offsets.push_back(0);
  for (const json::Member& m : members) {
    // The key is interned even when it gets no row, so its name exists for targets. row_of_name
    // still gives -1 for it.
    const uint32_t key = g->names.Intern(m.first);
    if (!m.second.is_array()) {  // no list for this identifier
      *exact = false;
      continue;
    }
    g->adj_keys.push_back(key);
    for (const json::Value& t : m.second.as_array()) {
      g->adj_targets.push_back(InternElement(g->names, t, exact));
    }
    g->adj_offsets.push_back(static_cast<uint32_t>(g->adj_targets.size()));
  }
  // A missing or non-array entry_ids clears exact, because WriteGraph would add an array that was
  // not there.
  const json::Value* entries = graph.Find("entry_ids");
  if (entries != nullptr && entries->is_array()) {
    for (const json::Value& e : entries->as_array()) {
      g->entry_ids.push_back(InternElement(g->names, e, exact));
    }
  } else {
    *exact = false;
  }
  // Any value counts as an entry_id. A non-string one becomes kNoName and clears exact.
  if (const json::Value* entry = graph.Find("entry_id")) {
    g->has_entry_id = true;
    g->entry_id = InternElement(g->names, *entry, exact);
  }
  FillRowOfName(g);
  return true;
}

// Whether the float a number reads as writes back as that same number.
bool ExactFloat(const json::Value& v) {
  // Only double-typed numbers can be exact. An integer such as 3 counts as inexact, even though it
  // fits a float, because WriteCentroids writes every component through Double. For example, 0.5
  // round-trips, while 0.1 does not, since its float widened back differs.
  if (v.type() != json::Value::Type::kDouble) return false;
  const float f = static_cast<float>(v.as_double());
  return static_cast<double>(f) == v.as_double();
}

// Typed lists from `coarse_centroids` (arrays of numbers) and `postings`
// (arrays of strings); false for any other shape, which the probe cannot
// read either. *centroids_exact tells whether the centroids write back as
// read (postings of that shape always do).
bool IvfFromJson(const json::Value& centroids, const json::Value& postings, IvfState* s,
                 bool* centroids_exact) {
  // The shape is checked fully in a first pass, so on false neither *s nor *centroids_exact has
  // been touched.
  if (!centroids.is_array() || !postings.is_array()) return false;
  size_t floats = 0, ids = 0;
  for (const json::Value& c : centroids.as_array()) {
    if (!c.is_array()) return false;
    for (const json::Value& x : c.as_array()) {
      if (!x.is_number()) return false;
    }
    floats += c.as_array().size();
  }
  for (const json::Value& l : postings.as_array()) {
    if (!l.is_array()) return false;
    for (const json::Value& id : l.as_array()) {
      if (!id.is_string()) return false;
    }
    ids += l.as_array().size();
  }
  // The offsets are uint32, so larger totals are rejected before anything is filled.
  if (floats > UINT32_MAX || ids > UINT32_MAX) return false;
  *centroids_exact = true;
  s->centroid_data.reserve(floats);
  s->centroid_offsets.reserve(centroids.as_array().size() + 1);
  s->centroid_offsets.push_back(0);
  for (const json::Value& c : centroids.as_array()) {
    for (const json::Value& x : c.as_array()) {
      if (!ExactFloat(x)) *centroids_exact = false;
      s->centroid_data.push_back(static_cast<float>(x.number()));
    }
    s->centroid_offsets.push_back(static_cast<uint32_t>(s->centroid_data.size()));
  }
  s->posting_names.reserve(ids);
  s->posting_offsets.reserve(postings.as_array().size() + 1);
  s->posting_offsets.push_back(0);
  for (const json::Value& l : postings.as_array()) {
    for (const json::Value& id : l.as_array()) {
      s->posting_names.push_back(s->names.Intern(id.as_string()));
    }
    s->posting_offsets.push_back(static_cast<uint32_t>(s->posting_names.size()));
  }
  return true;
}

// The typed keys a map does not hold raw, in key order.
enum class TypedKey { kCentroids, kGraph, kPostings };
struct PendingKey {
  std::string_view key;
  TypedKey what;
};

// The keys are pushed in ascending key order ("coarse_centroids" < "graph" < "postings"), which
// WriteIndexParam's merge relies on. A key still present raw in params is skipped, so it is
// emitted only once.
std::vector<PendingKey> TypedKeysToEmit(const json::Value& params, const BuiltIndex& state) {
  std::vector<PendingKey> keys;
  if (state.ivf && params.Find(kCentroids) == nullptr) {
    keys.push_back({kCentroids, TypedKey::kCentroids});
  }
  if (state.graph && params.Find(kGraph) == nullptr) keys.push_back({kGraph, TypedKey::kGraph});
  if (state.ivf && params.Find(kPostings) == nullptr) {
    keys.push_back({kPostings, TypedKey::kPostings});
  }
  return keys;
}

void WriteTyped(json::Writer& w, const BuiltIndex& state, const PendingKey& k) {
  w.Key(k.key);
  switch (k.what) {
    case TypedKey::kCentroids:
      WriteCentroids(w, *state.ivf);
      break;
    case TypedKey::kGraph:
      WriteGraph(w, *state.graph);
      break;
    case TypedKey::kPostings:
      WritePostings(w, *state.ivf);
      break;
  }
}

// Each case dereferences state.ivf or state.graph. TypedKeysToEmit lists a key only when that part
// exists.
json::Value TypedValue(const BuiltIndex& state, TypedKey what) {
  switch (what) {
    case TypedKey::kCentroids:
      return CentroidsValue(*state.ivf);
    case TypedKey::kGraph:
      return GraphValue(*state.graph);
    case TypedKey::kPostings:
      return PostingsValue(*state.ivf);
  }
  return json::Value();
}

uint64_t ArrayLength(const json::Value* v) {
  return v != nullptr && v->is_array() ? v->as_array().size() : 0;
}

// Summed lengths of the arrays among the elements (or member values).
uint64_t NestedLengths(const json::Value* v) {
  uint64_t total = 0;
  if (v != nullptr && v->is_array()) {
    for (const json::Value& e : v->as_array()) total += ArrayLength(&e);
  } else if (v != nullptr && v->is_object()) {
    for (const auto& member : v->as_object()) total += ArrayLength(&member.second);
  }
  return total;
}

}  // namespace

// Duplicate ids intern to one name, and the last node carrying it supplies the row. The rows come
// out sorted by name, so AdjWriteOrder later finds them already in order. offsets needs n+1
// entries, and neighbors and entries must index below n.
GraphState GraphFromNodes(std::span<const std::string_view> ids, std::span<const uint64_t> offsets,
                          std::span<const uint32_t> neighbors, std::span<const uint32_t> entries) {
  GraphState g;
  const size_t n = ids.size();
  g.names.Reserve(n + 1);
  std::vector<uint32_t> name_of(n);
  for (size_t i = 0; i < n; ++i) name_of[i] = g.names.Intern(ids[i]);
  std::vector<uint32_t> last_node(g.names.size());
  for (size_t i = 0; i < n; ++i) last_node[name_of[i]] = static_cast<uint32_t>(i);

  std::vector<uint32_t> keys(g.names.size());
  std::iota(keys.begin(), keys.end(), 0u);
  std::sort(keys.begin(), keys.end(),
            [&g](uint32_t a, uint32_t b) { return g.names.name(a) < g.names.name(b); });
  size_t edges = 0;
  for (uint32_t key : keys) {
    const uint32_t node = last_node[key];
    edges += offsets[node + 1] - offsets[node];
  }
  g.adj_keys = keys;
  g.adj_targets.reserve(edges);
  g.adj_offsets.reserve(keys.size() + 1);
  g.adj_offsets.push_back(0);
  for (uint32_t key : keys) {
    const uint32_t node = last_node[key];
    for (uint64_t j = offsets[node]; j < offsets[node + 1]; ++j) {
      g.adj_targets.push_back(name_of[neighbors[j]]);
    }
    g.adj_offsets.push_back(static_cast<uint32_t>(g.adj_targets.size()));
  }
  g.entry_ids.reserve(entries.size());
  for (uint32_t e : entries) g.entry_ids.push_back(name_of[e]);
  g.has_entry_id = true;
  // With no entries, an empty name is interned for entry_id, which is why n+1 names were reserved.
  // It has no adjacency row unless some id was already empty, and FillRowOfName runs after it so
  // row_of_name covers it.
  g.entry_id = g.entry_ids.empty() ? g.names.Intern("") : g.entry_ids[0];
  FillRowOfName(&g);
  return g;
}

// A non-object map absorbs nothing. A graph that parses but is inexact is still taken into state
// while its raw value stays in the map. IVF needs both keys. Postings are always erased once
// parsed, because string lists write back as read. The result is null when neither part parsed.
std::shared_ptr<const BuiltIndex> AbsorbBuildResults(json::Value* params) {
  if (!params->is_object()) return nullptr;
  auto built = std::make_shared<BuiltIndex>();
  if (const json::Value* graph = params->Find(kGraph)) {
    GraphState g;
    bool exact = false;
    if (GraphFromJson(*graph, &g, &exact)) {
      built->graph = std::move(g);
      if (exact) params->Erase(kGraph);
    }
  }
  const json::Value* centroids = params->Find(kCentroids);
  const json::Value* postings = params->Find(kPostings);
  if (centroids != nullptr && postings != nullptr) {
    IvfState s;
    bool centroids_exact = false;
    if (IvfFromJson(*centroids, *postings, &s, &centroids_exact)) {
      built->ivf = std::move(s);
      if (centroids_exact) params->Erase(kCentroids);
      params->Erase(kPostings);
    }
  }
  if (!built->graph && !built->ivf) return nullptr;
  return built;
}

// Merges the typed keys into the raw members by key order, which assumes the members are in
// ascending order. Example: with members ef and m and all three typed keys, the output is
// coarse_centroids, ef, graph, m, postings.
void WriteIndexParam(json::Writer& w, const json::Value& params, const BuiltIndex* state) {
  if (state == nullptr || !params.is_object()) {
    w.Write(params);
    return;
  }
  const std::vector<PendingKey> typed = TypedKeysToEmit(params, *state);
  size_t t = 0;
  w.BeginObject();
  for (const json::Member& m : params.as_object()) {
    while (t < typed.size() && typed[t].key < m.first) WriteTyped(w, *state, typed[t++]);
    w.Key(m.first);
    w.Write(m.second);
  }
  while (t < typed.size()) WriteTyped(w, *state, typed[t++]);
  w.EndObject();
}

json::Value IndexParamValue(const json::Value& params, const BuiltIndex* state) {
  json::Value out = params;
  if (state == nullptr || !out.is_object()) return out;
  for (const PendingKey& k : TypedKeysToEmit(params, *state)) {
    out.Set(std::string(k.key), TypedValue(*state, k.what));
  }
  return out;
}

// A raw key takes precedence over the typed state. A raw `graph` whose `adj` is missing or not an
// object, or raw postings that are not an array, give zero counts even when the state holds that
// part.
IndexCounts CountIndex(const json::Value& params, const BuiltIndex* state) {
  IndexCounts c;
  if (const json::Value* graph = params.Find(kGraph)) {
    const json::Value* adj = graph->Find("adj");
    if (adj != nullptr && adj->is_object()) {
      c.graph_nodes = adj->as_object().size();
      c.graph_edges = NestedLengths(adj);
    }
  } else if (state != nullptr && state->graph) {
    c.graph_nodes = state->graph->node_count();
    c.graph_edges = state->graph->edge_count();
  }
  if (const json::Value* centroids = params.Find(kCentroids)) {
    c.centroids = ArrayLength(centroids);
  } else if (state != nullptr && state->ivf) {
    c.centroids = state->ivf->centroid_count();
  }
  if (const json::Value* postings = params.Find(kPostings)) {
    if (postings->is_array()) c.postings = NestedLengths(postings);
  } else if (state != nullptr && state->ivf) {
    c.postings = state->ivf->posting_count();
  }
  return c;
}

}  // namespace tarn
