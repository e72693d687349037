// Times the Vamana build over raw vectors, for bench_vamana.py.
//
//   vamana_bench VECTORS.f32 DIM METRIC R L [--build]
//
// VECTORS.f32 holds the vectors as raw little-endian float32 rows. Times the
// first pass alone (every pair's graph distance and each node's max(L, R)
// nearest, no prune) on the worker pool and prints one JSON line: n,
// seconds, pairs (n * (n - 1)), threads. With --build it times the whole
// build instead and adds the phases (first pass with its prunes, reverse
// edges, entries).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/worker_pool.h"
#include "core/index/vamana.h"

namespace {

std::vector<float> ReadRows(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const size_t bytes = static_cast<size_t>(in.tellg());
  std::vector<float> data(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s VECTORS.f32 DIM METRIC R L [--build]\n", argv[0]);
    return 2;
  }
  const std::vector<float> data = ReadRows(argv[1]);
  const size_t dim = std::stoul(argv[2]);
  tarn::vec::VamanaOptions o;
  o.metric = static_cast<uint32_t>(std::stoul(argv[3]));
  o.max_degree = static_cast<uint32_t>(std::stoul(argv[4]));
  o.list_size = static_cast<uint32_t>(std::stoul(argv[5]));
  const bool build = argc == 7 && std::string(argv[6]) == "--build";
  const size_t n = data.size() / dim;
  std::vector<tarn::vec::FloatSpan> nodes;
  for (size_t i = 0; i < n; ++i) nodes.emplace_back(data.data() + i * dim, dim);
  const size_t threads = tarn::WorkerPool::Instance().size();

  const auto t0 = std::chrono::steady_clock::now();
  tarn::vec::VamanaTimings phases;
  size_t edges = 0;
  if (build) {
    auto built = tarn::vec::BuildVamana(nodes, o, &phases);
    if (!built.ok()) {
      std::fprintf(stderr, "%s\n", built.status().Display().c_str());
      return 1;
    }
    edges = built.value().neighbors.size();
  } else {
    for (const auto& list : tarn::vec::VamanaCandidates(nodes, o)) edges += list.size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "{\"n\": %zu, \"dim\": %zu, \"seconds\": %.6f, \"pairs\": %.0f, \"threads\": %zu, "
      "\"edges\": %zu, \"first_pass_seconds\": %.6f, \"second_pass_seconds\": %.6f, "
      "\"entries_seconds\": %.6f}\n",
      n, dim, secs, double(n) * double(n > 0 ? n - 1 : 0), threads, edges,
      phases.first_pass_seconds, phases.second_pass_seconds, phases.entries_seconds);
  return 0;
}
