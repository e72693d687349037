// manifest.json loading on arbitrary bytes; a manifest that loads is saved
// and loaded again unchanged (the two counters are stored as 0).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/storage/snapshot.h"
#include "support.h"

using tarn::fuzz::Check;
namespace storage = tarn::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::fuzz::ResetDir();
  tarn::fuzz::PutFile("manifest.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto m = storage::LoadManifest(tarn::fuzz::ScratchDir());
  if (!m.ok()) return 0;
  Check(storage::SaveManifest(tarn::fuzz::ScratchDir(), m.value(), /*sync=*/false).ok(),
        "save manifest");
  auto back = storage::LoadManifest(tarn::fuzz::ScratchDir());
  Check(back.ok(), "saved manifest loads");
  storage::Manifest want = m.value();
  want.wal_ops_since_checkpoint = 0;
  want.wal_bytes_since_checkpoint = 0;
  Check(back.value() == want, "saved manifest reads back equal");
  return 0;
}
