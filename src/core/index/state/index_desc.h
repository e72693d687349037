// The typed reading of an index parameter map: which index its `type`
// names, and every parameter a builder, a search or the query plan reads.
// A vector column's map is read once, when it is built or loaded, and kept
// beside it (VectorSchema::index_desc); a query that carries a parameter map
// overlays that map's reading on the column's, which gives exactly the
// reading of the merged map.
//
// Maps are plain JSON, so `type` comes as a string or a code, and the parts
// of the system accept different forms of it: codes 12 to 14 only at graph
// search, "invert" and "fts" never at build, "vamana" counted with DiskANN
// by statistics, HNSW-RaBitQ with no family there at all. IndexType keeps
// the form as written and answers each of those questions in one place.
#ifndef TARN_CORE_INDEX_STATE_INDEX_DESC_H_
#define TARN_CORE_INDEX_STATE_INDEX_DESC_H_

#include <cstdint>
#include <optional>

#include "core/json/value.h"

namespace tarn {

// A numeric index parameter counts only as a non-negative integer; any other
// value, and a missing one (null), counts as absent.
inline std::optional<uint64_t> NonNegInt(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type() == json::Value::Type::kUInt) return v->as_uint();
  if (v->type() == json::Value::Type::kInt && v->as_int() >= 0) {
    return static_cast<uint64_t>(v->as_int());
  }
  return std::nullopt;
}

// Index families, as the readers of `type` name them.
enum class IndexKind : uint8_t { kNone, kHnsw, kIvf, kVamana, kDiskAnn, kInvert, kFts };

// A map's `type` entry as written.
class IndexType {
 public:
  enum class Form : uint8_t {
    kAbsent,  // no `type`
    kCode,    // a non-negative integer: code()
    kOther,   // any other value, unknown strings included
    kHnsw,
    kHnswRabitq,
    kIvf,
    kVamana,
    kDiskAnn,
    kInvert,
    kFts,  // known strings
  };

  IndexType() = default;
  // `type` may be null (absent).
  static IndexType Read(const json::Value* type);

  Form form() const { return form_; }
  uint64_t code() const { return code_; }
  bool present() const { return form_ != Form::kAbsent; }

  // The builder create_index and the rebuild run: "hnsw", "hnsw_rabitq",
  // 1, 4 HNSW; "ivf", 2 IVF; "vamana", 6 Vamana; "diskann", 5 DiskANN;
  // 10 inverted and 11 full-text (numbers only); else none.
  IndexKind BuildKind() const;
  // Accepted by the graph search: "hnsw", "hnsw_rabitq", "vamana",
  // "diskann" and 1, 4, 5, 6, 12, 13, 14.
  bool GraphSearch() const;
  // Accepted by the IVF probe: "ivf" and 2.
  bool IvfProbe() const;
  // Gives the plan its breadth from `ef` or `ef_construction`: "hnsw", 1.
  bool HnswBreadth() const;
  // The family statistics count it in: "ivf", 2 IVF; "hnsw", 1 HNSW;
  // "diskann", "vamana", 5, 6, 12, 13 DiskANN; else none.
  IndexKind StatsKind() const;
  // Names a DiskANN index whose file answers queries: "diskann", 5, 12.
  bool DiskAnnFile() const;

  friend bool operator==(const IndexType&, const IndexType&) = default;

 private:
  bool Is(Form name, uint64_t code) const {
    return form_ == name || (form_ == Form::kCode && code_ == code);
  }

  Form form_ = Form::kAbsent;
  uint64_t code_ = 0;
};

// One entry of a map: whether its key is present at all (a present entry
// of the wrong kind still hides the column's under a query's overlay), and
// its value when it is of the kind read.
template <class T>
struct IndexEntry {
  bool present = false;
  std::optional<T> value;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct IndexDesc {
  bool present = false;    // there is a map
  bool is_object = false;  // ... and it is an object; keys are read only from objects
  IndexType type;
  // Non-negative integers.
  IndexEntry<uint64_t> metric_type, quantize_type;
  IndexEntry<uint64_t> m, max_degree, n_list, n_iters;
  IndexEntry<uint64_t> ef, ef_construction, search_list_size, list_size, nprobe;
  IndexEntry<uint64_t> prefetch_lines, prefetch_offset;
  IndexEntry<double> radius, alpha;              // any JSON number
  IndexEntry<bool> is_linear, is_using_refiner;  // true only for the boolean true
  IndexEntry<bool> saturate_graph;
  IndexEntry<bool> graph;                        // value: `graph` is an object

  friend bool operator==(const IndexDesc&, const IndexDesc&) = default;
};

// The reading of `map` (null: no map).
IndexDesc DescribeIndexMap(const json::Value* map);

// The reading of the effective parameters: the column's map overlaid with
// the query's. Both objects: every key present in the query's replaces the
// column's. Both present but not both objects: the query's. Otherwise
// whichever is present.
IndexDesc OverlayIndexDesc(const IndexDesc& column, const IndexDesc& query);

}  // namespace tarn

#endif  // TARN_CORE_INDEX_STATE_INDEX_DESC_H_
