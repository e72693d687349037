// The collection directory: snapshot files, the manifest, checkpoints and
// loading. File layout (all pretty JSON, two-space indent, no trailing
// newline): schema.json, docs.json or docs-{n}.json (n without padding, a
// document goes to segment fnv1a64(id) % segment_num when segment_num >= 2),
// manifest.json {wal_active_seq, wal_checkpoint_seq, wal_ops_since_checkpoint,
// wal_bytes_since_checkpoint} (the last two always 0). Files are replaced via
// a sibling ".tmp" (extension replaced), synced, renamed, directory synced.
#ifndef TARN_CORE_STORAGE_SNAPSHOT_H_
#define TARN_CORE_STORAGE_SNAPSHOT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"

namespace tarn::storage {

struct Manifest {
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0;
  uint64_t wal_bytes_since_checkpoint = 0;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

uint64_t Fnv1a64(std::string_view bytes);

// "dir/name" with the extension replaced by "tmp" (or ".tmp" appended).
std::string TempPathFor(const std::string& target);
Status WriteAtomic(const std::string& target, std::string_view bytes, bool sync);

// Reads manifest.json; when it does not exist writes the default one (synced).
Result<Manifest> LoadManifest(const std::string& dir);
// Reads manifest.json; when it does not exist fails with NotFound
// "read manifest failed: {os text}" and writes nothing.
Result<Manifest> ReadManifest(const std::string& dir);
Status SaveManifest(const std::string& dir, const Manifest& m, bool sync);
std::string ManifestToPretty(const Manifest& m);

// Writes a complete snapshot, advances the manifest and removes obsolete log
// segments. REQUIRES: no other checkpoint of this directory runs meanwhile and
// the engine is not modified (caller holds the engine lock).
// On success *new_manifest (if given) receives the manifest written.
Status Checkpoint(const std::string& dir, const CollectionEngine& engine,
                  Manifest* new_manifest = nullptr);

// A checkpoint whose files take effect together, for a change the log does
// not hold (a schema change, a new document order): every file is written
// beside its target first, then a synced note (pending_checkpoint.json)
// lists the replacements and removals, then they are made and the note
// goes. A crash before the note leaves the old snapshot whole; after it,
// the next load or checkpoint completes the note. Once the note is written
// the checkpoint has happened, whatever its completion meets.
Status CheckpointWhole(const std::string& dir, const CollectionEngine& engine,
                       Manifest* new_manifest = nullptr);
// Makes the replacements a note left pending; nothing without a note.
Status FinishPendingCheckpoint(const std::string& dir);

// Whether the directory holds a collection: schema.json and docs.json or docs-0.json.
bool CollectionExists(const std::string& dir);

// What a log replay applied.
struct ReplayCount {
  uint64_t records = 0;
  uint64_t bytes = 0;  // with their newlines
};

struct LoadResult {
  std::unique_ptr<CollectionEngine> engine;
  Manifest manifest;                // as read (or created) during the load
  uint64_t active_segment_len = 0;  // bytes of the active log segment after the load
  ReplayCount replayed;             // the log records the load applied
};

// Rebuilds an engine from the directory and replays the log. `writable`
// allows the load to repair the active segment (cut a torn last line).
Result<LoadResult> LoadCollection(const std::string& dir, bool writable);

}  // namespace tarn::storage

#endif  // TARN_CORE_STORAGE_SNAPSHOT_H_
