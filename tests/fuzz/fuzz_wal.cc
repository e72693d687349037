// Replay of a log segment holding arbitrary bytes (each line one record).
// A read-only load and a repairing load agree; the repaired segment loads
// read-only to the same documents; and the replayed state survives a
// checkpoint unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/collection_engine.h"
#include "core/storage/snapshot.h"
#include "core/storage/wal.h"
#include "support.h"

using tarn::fuzz::Check;
namespace storage = tarn::storage;

namespace {

bool SameDocs(const tarn::CollectionEngine& a, const tarn::CollectionEngine& b) {
  if (a.count() != b.count()) return false;
  for (size_t i = 0; i < a.count(); ++i) {
    if (!(a.DocAt(i) == b.DocAt(i))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = tarn::fuzz::ScratchDir();
  tarn::fuzz::ResetDir();
  tarn::fuzz::PutCollection();
  tarn::fuzz::PutFile(storage::WalSegmentName(1),
                      std::string_view(reinterpret_cast<const char*>(data), size));
  auto ro = storage::LoadCollection(dir, /*writable=*/false);
  auto rw = storage::LoadCollection(dir, /*writable=*/true);
  Check(ro.ok() == rw.ok(), "read-only and repairing loads agree");
  if (!rw.ok()) return 0;
  Check(SameDocs(*ro.value().engine, *rw.value().engine), "same documents either way");
  auto again = storage::LoadCollection(dir, /*writable=*/false);
  Check(again.ok(), "repaired segment loads");
  Check(SameDocs(*again.value().engine, *rw.value().engine), "repair keeps the documents");
  Check(again.value().active_segment_len == rw.value().active_segment_len,
        "repaired length is the length loaded");
  tarn::fuzz::CheckCheckpointRoundTrip(*rw.value().engine);
  return 0;
}
