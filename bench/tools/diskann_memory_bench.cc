// Memory and per-visit cost of the DiskANN reader, for bench_diskann.py.
//
//   diskann_memory_bench --write FILE N DIM R CHUNKS
//       writes an N-node file: pseudo-random vectors, each node linked to R
//       pseudo-random others, PQ pivots trained on a 4096-vector sample and
//       pseudo-random code rows (the layout, not the answers, is measured).
//   diskann_memory_bench --measure FILE QUERIES LQ
//       in a fresh process: drops the file's pages from the page cache, then
//       reads this process's resident memory before Reader::Open, after it,
//       and after QUERIES searches (kc 40, list size LQ, beam width 2).
//   diskann_memory_bench --search FILE QUERIES.f32 LQ K
//       times searches over an existing file (kc = max(4K, K + 16), beam
//       width 2, one thread, best of three passes) and divides by the nodes
//       they visited; also counts the nodes reachable from the entry point.
//
// Each mode prints one JSON line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diskann/format.h"
#include "core/diskann/pq.h"
#include "core/diskann/reader.h"
#include "core/diskann/search.h"

namespace {

namespace da = tarn::diskann;

// splitmix64: cheap, deterministic, well spread.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  float Unit() { return static_cast<float>(Next() >> 40) / static_cast<float>(1 << 24) * 2 - 1; }
};

int Write(const std::string& path, uint32_t n, uint32_t dim, uint32_t r, uint32_t chunks) {
  Rng rng{42};
  std::vector<float> flat(static_cast<size_t>(n) * dim);
  for (float& x : flat) x = rng.Unit();
  std::vector<std::span<const float>> vectors(n);
  for (uint32_t i = 0; i < n; ++i) vectors[i] = {flat.data() + static_cast<size_t>(i) * dim, dim};

  std::vector<uint64_t> offsets(n + 1);
  std::vector<uint32_t> neighbors(static_cast<size_t>(n) * r);
  for (uint32_t i = 0; i < n; ++i) {
    offsets[i + 1] = offsets[i] + r;
    for (uint32_t j = 0; j < r; ++j) {
      neighbors[offsets[i] + j] = static_cast<uint32_t>(rng.Next() % n);
    }
  }

  const uint32_t sample = std::min<uint32_t>(n, 4096);
  da::PqModel pq = da::TrainPq(std::span(vectors).first(sample), dim, chunks, da::kMaxChunks);
  std::vector<uint8_t> codes(static_cast<size_t>(n) * pq.chunks);
  for (size_t i = 0; i < codes.size(); ++i) {
    codes[i] = static_cast<uint8_t>(rng.Next() % pq.counts[i % pq.chunks]);
  }

  std::vector<std::string> id_store(n);
  std::vector<std::string_view> ids(n);
  for (uint32_t i = 0; i < n; ++i) {
    id_store[i] = "d" + std::to_string(i);
    ids[i] = id_store[i];
  }

  da::FileContents c;
  c.metric = 1;  // L2
  c.dim = dim;
  c.max_degree = r;
  c.entry_point = 0;
  c.pq = &pq;
  c.codes = codes;
  c.offsets = offsets;
  c.neighbors = neighbors;
  c.vectors = vectors;
  c.ids = ids;
  const auto t0 = std::chrono::steady_clock::now();
  tarn::Status s = da::WriteFile(path, c);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.Display().c_str());
    return 1;
  }
  std::printf("{\"write_seconds\": %.3f, \"chunks\": %u}\n", secs, pq.chunks);
  return 0;
}

// kB fields of /proc/self/status.
struct Rss {
  uint64_t total = 0, anon = 0, file = 0;
};

Rss ReadRss() {
  Rss out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    uint64_t* field = line.starts_with("VmRSS:")     ? &out.total
                      : line.starts_with("RssAnon:") ? &out.anon
                      : line.starts_with("RssFile:") ? &out.file
                                                     : nullptr;
    if (field != nullptr) *field = std::stoull(line.substr(line.find(':') + 1));
  }
  return out;
}

// kB of the file's mapping that is resident, from /proc/self/smaps.
uint64_t MappingRss(const std::string& abs_path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  uint64_t kb = 0;
  while (std::getline(in, line)) {
    // A mapping's header line starts with its hex address range.
    const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                        line.find('-') != std::string::npos && line.find(':') > line.find('-');
    if (header) {
      inside = line.size() >= abs_path.size() &&
               line.compare(line.size() - abs_path.size(), abs_path.size(), abs_path) == 0;
    } else if (inside && line.starts_with("Rss:")) {
      kb += std::stoull(line.substr(4));
    }
  }
  return kb;
}

void PrintRss(const char* name, const Rss& r, uint64_t mapped_kb, bool last) {
  std::printf(
      "\"%s\": {\"rss_kb\": %llu, \"anon_kb\": %llu, \"file_kb\": %llu, \"mapping_kb\": %llu}%s",
      name, static_cast<unsigned long long>(r.total), static_cast<unsigned long long>(r.anon),
      static_cast<unsigned long long>(r.file), static_cast<unsigned long long>(mapped_kb),
      last ? "" : ", ");
}

int Measure(const std::string& path, uint32_t queries, uint32_t lq) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    std::perror(path.c_str());
    return 1;
  }
  const std::string abs_path = real;
  std::free(real);
  // A cold reader: the pages the writer left in the page cache would
  // otherwise be mapped around each fault for free.
  uint64_t file_bytes = 0;
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    file_bytes = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

  const Rss before = ReadRss();
  auto opened = da::Reader::Open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.status().Display().c_str());
    return 1;
  }
  const da::Reader& reader = *opened.value();
  const Rss open = ReadRss();
  const uint64_t open_map = MappingRss(abs_path);

  Rng rng{7};
  std::vector<float> q(reader.dim());
  uint64_t visited = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < queries; ++i) {
    for (float& x : q) x = rng.Unit();
    visited += da::Search(reader, q, 40, lq, 2).visited;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Rss after = ReadRss();
  const uint64_t after_map = MappingRss(abs_path);

  std::printf(
      "{\"file_bytes\": %llu, \"nodes\": %u, \"queries\": %u, \"visited\": %llu, "
      "\"search_seconds\": %.4f, ",
      static_cast<unsigned long long>(file_bytes), reader.size(), queries,
      static_cast<unsigned long long>(visited), secs);
  PrintRss("before", before, 0, false);
  PrintRss("open", open, open_map, false);
  PrintRss("after", after, after_map, true);
  std::printf("}\n");
  return 0;
}

// Nodes reachable from the entry point along the file's edges: a search
// can never return the others.
uint64_t Reachable(const da::Reader& r) {
  if (r.size() == 0) return 0;
  std::vector<bool> seen(r.size());
  std::vector<uint32_t> stack{r.entry_point()};
  seen[r.entry_point()] = true;
  uint64_t count = 1;
  while (!stack.empty()) {
    const uint32_t u = stack.back();
    stack.pop_back();
    const uint8_t* bytes = r.neighbor_bytes(u);
    for (uint32_t j = 0; j < r.neighbor_count(u); ++j) {
      uint32_t v;
      std::memcpy(&v, bytes + 4 * j, 4);
      if (!seen[v]) {
        seen[v] = true;
        ++count;
        stack.push_back(v);
      }
    }
  }
  return count;
}

int SearchTime(const std::string& path, const std::string& qfile, uint32_t lq, uint32_t k) {
  auto opened = da::Reader::Open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.status().Display().c_str());
    return 1;
  }
  const da::Reader& reader = *opened.value();
  const uint32_t dim = reader.dim();
  std::ifstream in(qfile, std::ios::binary | std::ios::ate);
  const size_t bytes = static_cast<size_t>(in.tellg());
  in.seekg(0);
  std::vector<float> data(bytes / sizeof(float));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
  const size_t nq = dim == 0 ? 0 : data.size() / dim;
  const uint32_t kc = std::max(4 * k, k + 16);

  double best = std::numeric_limits<double>::infinity();
  uint64_t visited = 0;
  for (int pass = 0; pass < 3; ++pass) {
    uint64_t v = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < nq; ++i) {
      v += da::Search(reader, std::span(data).subspan(i * dim, dim), kc, lq, 2).visited;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (secs < best) best = secs;
    visited = v;
  }
  std::printf(
      "{\"queries\": %zu, \"seconds\": %.6f, \"visited\": %llu, \"ns_per_visit\": %.2f, "
      "\"nodes\": %u, \"reachable\": %llu}\n",
      nq, best, static_cast<unsigned long long>(visited),
      visited == 0 ? 0.0 : best * 1e9 / static_cast<double>(visited), reader.size(),
      static_cast<unsigned long long>(Reachable(reader)));
  return 0;
}

uint32_t U32(const char* s) { return static_cast<uint32_t>(std::stoul(s)); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--write" && argc == 7) {
    return Write(argv[2], U32(argv[3]), U32(argv[4]), U32(argv[5]), U32(argv[6]));
  }
  if (mode == "--measure" && argc == 5) return Measure(argv[2], U32(argv[3]), U32(argv[4]));
  if (mode == "--search" && argc == 6) {
    return SearchTime(argv[2], argv[3], U32(argv[4]), U32(argv[5]));
  }
  std::fprintf(stderr,
               "usage: %s --write FILE N DIM R CHUNKS | --measure FILE QUERIES LQ |"
               " --search FILE QUERIES.f32 LQ K\n",
               argv[0]);
  return 2;
}
