// Helpers shared by the fuzz targets: a scratch collection directory per
// process and a check that aborts (so libFuzzer records the input) when a
// property of the code under test does not hold.
#ifndef TARN_TESTS_FUZZ_SUPPORT_H_
#define TARN_TESTS_FUZZ_SUPPORT_H_

#include <string>
#include <string_view>

namespace tarn {
class CollectionEngine;
}  // namespace tarn

namespace tarn::fuzz {

// A private directory, created on first use (under /dev/shm when it exists,
// so that syncs cost nothing) and removed at exit.
const std::string& ScratchDir();

// Empties ScratchDir() and writes the given files into it.
void ResetDir();
void PutFile(std::string_view name, std::string_view bytes);

// A small schema with a scalar field of each common kind, a dense vector
// column and a sparse one; the loaders' targets put it in schema.json.
std::string TestSchemaJson();

// Files of an empty collection directory with TestSchemaJson(), except
// those the caller then replaces.
void PutCollection();

// The loaded state must survive a checkpoint: writing it out and loading
// the directory again gives the same schema and documents.
void CheckCheckpointRoundTrip(const CollectionEngine& engine);

// Prints `what` and aborts.
[[noreturn]] void Fail(std::string_view what);
inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

}  // namespace tarn::fuzz

#endif  // TARN_TESTS_FUZZ_SUPPORT_H_
