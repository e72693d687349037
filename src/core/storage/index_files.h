// The snapshot files of the scalar and full-text indexes:
// inverted_indexes.json and fts_indexes.json, each a pretty JSON object from
// field name to the index's JSON form (text/inverted_index.h,
// text/fts_index.h). A file is written only while its kind of index exists.
#ifndef TARN_CORE_STORAGE_INDEX_FILES_H_
#define TARN_CORE_STORAGE_INDEX_FILES_H_

#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"

namespace tarn::storage {

// Checkpoint step: writes (synced, atomically) the file of each kind of index
// the engine holds.
Status WriteFieldIndexFiles(const std::string& dir, const CollectionEngine& engine);

// The files WriteFieldIndexFiles writes, as (name, text). With `emptied`, a
// kind whose indexes are all gone while its file exists gets an empty
// object, so that the file no longer brings them back.
std::vector<std::pair<std::string, std::string>> FieldIndexFileTexts(const std::string& dir,
                                                                     const CollectionEngine& engine,
                                                                     bool emptied);

// Which of the two files a load took its indexes from.
struct FieldIndexFiles {
  bool inverted_loaded = false;
  bool fts_loaded = false;
};

// Load step, once the engine holds the snapshot's documents: installs the
// indexes of both files. A file that does not exist or does not parse loads
// nothing (RebuildFieldIndexes then covers its kind); any other read error
// fails with "read {file} failed: {}".
Result<FieldIndexFiles> LoadFieldIndexFiles(const std::string& dir, CollectionEngine* engine);

// After the log replay: for each kind whose file did not load, builds from
// the documents an index for every scalar field whose index map has `built`
// true and `type` "invert" or 10 (range flag from enable_range_optimization),
// or "fts" or 11 (tokenizer from tokenizer_name, else "standard").
void RebuildFieldIndexes(CollectionEngine* engine, FieldIndexFiles loaded);

}  // namespace tarn::storage

#endif  // TARN_CORE_STORAGE_INDEX_FILES_H_
