// docs.json loading on arbitrary bytes through the collection loader; the
// documents of a snapshot that loads survive a checkpoint unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/storage/snapshot.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::fuzz::ResetDir();
  tarn::fuzz::PutCollection();
  tarn::fuzz::PutFile("docs.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto loaded = tarn::storage::LoadCollection(tarn::fuzz::ScratchDir(), /*writable=*/false);
  if (loaded.ok()) tarn::fuzz::CheckCheckpointRoundTrip(*loaded.value().engine);
  return 0;
}
