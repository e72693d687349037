// Opening a DiskANN file holding arbitrary bytes. Whatever it holds, the
// reader either refuses it with one of its errors or opens it; an opened
// file answers identifier lookups consistently and survives searches with
// several beam shapes, which return in-range nodes, at most kc of them, in
// ascending order.
//
// Input: one mode byte, then the file. Mode bit 0 stores a fresh header
// CRC, so mutations of header fields get past the checksum. The seeds are
// files written by WriteFile (DiskannFormatTest.WriteFuzzSeeds with
// TARN_DISKANN_CORPUS_DIR set) behind a mode byte of 0 or 1.
#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/file_util.h"
#include "core/diskann/reader.h"
#include "core/diskann/search.h"
#include "support.h"

using tarn::fuzz::Check;
namespace diskann = tarn::diskann;

namespace {

bool KnownError(const std::string& m, const std::string& path) {
  return m == "diskann bad header in " + path || m == "diskann pivot section out of range" ||
         m == "diskann pivot parse failed";
}

void CheckIds(const diskann::Reader& r) {
  const uint32_t n = std::min<uint32_t>(r.size(), 64);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t found = r.Find(r.id(i));
    Check(found < r.size() && found >= i && r.id(found) == r.id(i), "find returns a holder");
    Check(tarn::fs::IsValidUtf8(r.id(i)), "identifiers are UTF-8");
  }
}

void CheckSearch(const diskann::Reader& r, const std::vector<float>& q, uint32_t kc, uint32_t lq,
                 uint32_t w) {
  diskann::SearchResult res = diskann::Search(r, q, kc, lq, w);
  Check(res.hits.size() <= kc, "at most kc hits");
  Check(res.visited <= r.size(), "visited at most n");
  for (size_t k = 0; k < res.hits.size(); ++k) {
    Check(res.hits[k].node < r.size(), "hit in range");
    if (k > 0 && !std::isnan(res.hits[k].value) && !std::isnan(res.hits[k - 1].value)) {
      // Values are monotone in the distance for every metric.
      Check(res.hits[k - 1].value <= res.hits[k].value, "hits ascend");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0 && file.size() >= 4096) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(file.data()), 0xFFC));
    for (int k = 0; k < 4; ++k) file[0xFFC + k] = static_cast<char>(crc >> (8 * k));
  }
  tarn::fuzz::ResetDir();
  tarn::fuzz::PutFile("f.diskann", file);
  const std::string path = tarn::fs::JoinPath(tarn::fuzz::ScratchDir(), "f.diskann");
  auto opened = diskann::Reader::Open(path);
  if (!opened.ok()) {
    Check(KnownError(opened.error().message, path), "a known open error");
    return 0;
  }
  const diskann::Reader& r = *opened.value();
  Check(r.size() == 0 || r.entry_point() < r.size(), "entry point in range");
  CheckIds(r);
  // Queries: zeros, the entry point's own vector, and one longer than dim.
  std::vector<float> zero(r.dim(), 0.0f), own(r.dim(), 0.0f), longer(r.dim() + 3, 0.5f);
  if (r.size() > 0 && r.dim() > 0) {
    std::memcpy(own.data(), r.record(r.entry_point()), own.size() * sizeof(float));
  }
  for (const auto* q : {&zero, &own, &longer}) {
    CheckSearch(r, *q, 1, 1, 1);
    CheckSearch(r, *q, 10, 40, 2);
    CheckSearch(r, *q, 5, 3, 0);
  }
  return 0;
}
