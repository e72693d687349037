/*
 * Writes a column's DiskANN file from its dense f32 nodes in document order. A Vamana graph is
 * built over the nodes and renumbered so each identifier resolves to its last node. PQ codes are
 * then trained on the same nodes and encoded. The graph, codes, vectors and ids go into one file
 * under the collection's index directory, and only then is the map changed to name that file.
 * DiskAnnFileFor picks the file name and escapes any column name that PlainFileName refuses.
 */
#include "core/index/diskann_build.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/file_util.h"
#include "core/diskann/format.h"
#include "core/diskann/pq.h"
#include "core/index/column_nodes.h"
#include "core/index/metrics.h"
#include "core/index/state/index_desc.h"
#include "core/index/vamana.h"

namespace tarn::vec {
namespace {

// A name passes only when it can be appended unchanged: not empty, no leading dot, and no slash,
// backslash, '%', NUL, control byte or DEL.
bool PlainFileName(std::string_view column) {
  if (column.empty() || column.front() == '.') return false;
  for (unsigned char c : column) {
    if (c == '/' || c == '\\' || c == '\0' || c == '%' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The index directory, created when missing. An `index` entry that is not a
// directory (a planted symlink among them) is refused rather than followed.
Status MakeIndexDir(const std::string& path) {
  struct stat st;
  // lstat does not follow symlinks, so a symlink named index is reported as not a directory and
  // refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::Os("diskann mkdir: " + path + " exists and is not a directory");
  }
  const fs::IoStatus io = fs::CreateDirAll(path);
  if (!io.ok()) return Status::Os("diskann mkdir: " + io.text());
  return Status::OK();
}

}  // namespace

std::string DiskAnnFileFor(std::string_view column) {
  std::string out = std::string(kDiskAnnDir) + "/";
  if (PlainFileName(column)) {
    out.append(column);
  } else {
    // Each unsafe byte becomes '%' plus two uppercase hex digits. For example, "a/b" gives
    // "index/a%2Fb.diskann" and ".x" gives "index/%2Ex.diskann".
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < column.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(column[i]);
      const bool unsafe =
          c == '/' || c == '\\' || c == '%' || c < 0x20 || c >= 0x7F || (i == 0 && c == '.');
      if (unsafe) {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  out.append(".diskann");
  return out;
}

Status BuildDiskAnn(const CollectionEngine& engine, const std::string& dir,
                    const std::string& column, json::Value* map, bool* written) {
  *written = false;
  const IndexDesc desc = DescribeIndexMap(map);
  Result<uint32_t> metric = CheckedMetric(desc.metric_type.value.value_or(kIP));
  if (!metric.ok()) return metric.status();
  const uint64_t max_degree = desc.max_degree.value.value_or(64);
  // An explicit list_size wins over search_list_size; with neither set the default is 50.
  const uint64_t list_size =
      desc.list_size.value ? *desc.list_size.value : desc.search_list_size.value.value_or(50);
  const uint64_t pq_chunk_num = NonNegInt(map->Find("pq_chunk_num")).value_or(0);

  const ColumnNodes found = DenseF32Nodes(engine, column);
  const std::vector<FloatSpan>& nodes = found.vectors;
  const std::vector<std::string_view>& ids = found.ids;
  // With no dense f32 node the call returns OK and *written stays false, so the map is left as it
  // was.
  if (nodes.empty()) return Status::OK();
  // The dimension is taken from the first node only.
  const uint32_t dim = static_cast<uint32_t>(std::min<size_t>(nodes[0].size(), UINT32_MAX));

  VamanaOptions options;
  options.max_degree = static_cast<uint32_t>(std::min<uint64_t>(max_degree, UINT32_MAX));
  options.list_size = static_cast<uint32_t>(std::min<uint64_t>(list_size, UINT32_MAX));
  options.alpha = 1.2;
  options.saturate = false;
  options.metric = metric.value();
  Result<VamanaBuild> built = BuildVamana(nodes, options);
  if (!built.ok()) return built.status();
  const VamanaBuild& g = built.value();

  // The graph as its identifier map would hold it: an identifier held by
  // several nodes names the last of them, and so does its list.
  const uint32_t n = static_cast<uint32_t>(nodes.size());
  // A repeated identifier maps to its last node. With ids [a,b,a], index_of[a] is 2, and if nodes
  // 0 and 2 both have lists, list_of[a] is 2. Nodes 0 and 2 then both carry node 2's list.
  std::unordered_map<std::string_view, uint32_t> index_of;
  std::unordered_map<std::string_view, uint32_t> list_of;
  index_of.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    index_of[ids[i]] = i;
    if (g.has_list[i]) list_of[ids[i]] = i;
  }
  std::vector<uint64_t> offsets(n + 1, 0);
  std::vector<uint32_t> neighbors;
  neighbors.reserve(g.neighbors.size());
  for (uint32_t i = 0; i < n; ++i) {
    auto owner = list_of.find(ids[i]);
    if (owner != list_of.end()) {
      const uint32_t o = owner->second;
      for (uint64_t k = g.offsets[o]; k < g.offsets[o + 1]; ++k) {
        neighbors.push_back(index_of[ids[g.neighbors[k]]]);
      }
    }
    // Every node gets an offsets entry; a node whose id owns no list gets an empty range.
    offsets[i + 1] = neighbors.size();
  }
  // Node 0 is used as the entry point when the builder returned no entries.
  const uint32_t entry_point = g.entries.empty() ? 0 : index_of[ids[g.entries.front()]];

  // The chunk count is pq_chunk_num when it is nonzero, else half the dimension with a minimum of
  // 1: dim 128 gives 64, dim 1 gives 1. The codes use pq.chunks from the trained model, while the
  // map records this requested count.
  const uint64_t requested = pq_chunk_num != 0 ? pq_chunk_num : std::max<uint32_t>(1, dim / 2);
  const diskann::PqModel pq =
      diskann::TrainPq(nodes, dim, static_cast<uint32_t>(std::min<uint64_t>(requested, UINT32_MAX)),
                       diskann::kMaxChunks);
  std::vector<uint8_t> codes(static_cast<size_t>(n) * pq.chunks);
  for (uint32_t i = 0; i < n; ++i) {
    diskann::Encode(pq, nodes[i], codes.data() + static_cast<size_t>(i) * pq.chunks);
  }

  // The directory is created only after training, so an earlier error leaves nothing on disk.
  TARN_RETURN_IF_ERROR(MakeIndexDir(fs::JoinPath(dir, kDiskAnnDir)));
  const std::string file = DiskAnnFileFor(column);
  diskann::FileContents contents;
  contents.metric = options.metric;
  contents.dim = dim;
  contents.max_degree = options.max_degree;
  contents.entry_point = entry_point;
  contents.pq = &pq;
  contents.codes = codes;
  contents.offsets = offsets;
  contents.neighbors = neighbors;
  contents.vectors = nodes;
  contents.ids = ids;
  TARN_RETURN_IF_ERROR(diskann::WriteFile(fs::JoinPath(dir, file), contents));

  map->Erase("graph");
  map->Set("file", json::Value(file));
  map->Set("entry_point", json::Value(uint64_t{entry_point}));
  map->Set("doc_count", json::Value(uint64_t{n}));
  map->Set("pq_chunk_num", json::Value(requested));
  *written = true;
  return Status::OK();
}

}  // namespace tarn::vec
