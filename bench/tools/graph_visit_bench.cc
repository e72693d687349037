// Times graph searches on a collection directory and divides by the nodes
// they visited, for bench_ann.py's per-visit comparison with faiss.
//
//   graph_visit_bench DIR COLUMN QUERIES.f32 DIM EF K
//   graph_visit_bench --build DIR COLUMN M
//
// QUERIES.f32 holds the queries as raw little-endian float32 rows. Prints
// one JSON line: queries, seconds, visits, ns_per_visit. With --build it
// times an L2 HNSW build of degree M over the loaded documents alone (no
// checkpoint) and prints {"build_seconds": ...}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/index/catalogue.h"
#include "core/index/hnsw.h"
#include "core/json/value.h"
#include "core/query/plan.h"
#include "core/query/run_query.h"
#include "core/storage/snapshot.h"

namespace {

int Build(const std::string& dir, const std::string& column, uint64_t m) {
  auto loaded = tarn::storage::LoadCollection(dir, false);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.status().Display().c_str());
    return 1;
  }
  tarn::CollectionEngine& engine = *loaded.value().engine;
  tarn::json::Value params(tarn::json::Object{{"m", tarn::json::Value(m)},
                                              {"metric_type", tarn::json::Value(1)},
                                              {"type", tarn::json::Value("hnsw")}});
  const auto t0 = std::chrono::steady_clock::now();
  tarn::Status s = tarn::vec::CreateIndex(engine, column, params, 1);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.Display().c_str());
    return 1;
  }
  std::printf("{\"build_seconds\": %.6f}\n", secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--build") {
    return Build(argv[2], argv[3], std::stoull(argv[4]));
  }
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s DIR COLUMN QUERIES.f32 DIM EF K\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], column = argv[2];
  const size_t dim = std::stoul(argv[4]);
  const uint64_t ef = std::stoull(argv[5]), k = std::stoull(argv[6]);
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<float> data((std::istreambuf_iterator<char>(in)), {});
  // istreambuf_iterator reads chars; reinterpret the bytes as floats.
  in.clear();
  in.seekg(0, std::ios::end);
  const size_t bytes = static_cast<size_t>(in.tellg());
  in.seekg(0);
  data.assign(bytes / sizeof(float), 0.0f);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
  const size_t nq = data.size() / dim;

  auto loaded = tarn::storage::LoadCollection(dir, false);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.status().Display().c_str());
    return 1;
  }
  const tarn::CollectionEngine& engine = *loaded.value().engine;
  auto metric = tarn::query::QueryMetric(engine, column);
  if (!metric.ok()) return 1;
  tarn::query::Query q;
  q.field_name = column;
  q.param = tarn::json::Value(
      tarn::json::Object{{"ef", tarn::json::Value(ef)}, {"type", tarn::json::Value("hnsw")}});
  auto run = [&](size_t i) {
    q.vector = std::vector<double>(data.begin() + i * dim, data.begin() + (i + 1) * dim);
    return tarn::query::RunQuery(engine, q, k, metric.value()).size();
  };
  for (size_t i = 0; i < std::min<size_t>(nq, 20); ++i) run(i);  // warm up
  const uint64_t v0 = tarn::vec::GraphVisitsOnThisThread();
  size_t found = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < nq; ++i) found += run(i);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t visits = tarn::vec::GraphVisitsOnThisThread() - v0;
  std::printf(
      "{\"queries\": %zu, \"seconds\": %.6f, \"visits\": %llu, \"ns_per_visit\": %.2f, "
      "\"results\": %zu}\n",
      nq, secs, static_cast<unsigned long long>(visits),
      visits ? secs * 1e9 / static_cast<double>(visits) : 0.0, found);
  return 0;
}
