/*
 * Keeps one scratch directory per process, into which the fuzz targets write collection files
 * before loading them. ResetDir clears it between inputs, and PutFile and PutCollection fill it
 * with a schema, an empty docs.json and a manifest. CheckCheckpointRoundTrip writes a loaded
 * engine back into the same directory, reloads it and compares the result. Check and Fail turn a
 * broken property into a message on stderr followed by an abort.
 */
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/file_util.h"
#include "core/engine/collection_engine.h"
#include "core/storage/snapshot.h"

namespace tarn::fuzz {
namespace {

// Null until the first ScratchDir call; it is a heap string so RemoveScratch can still read it at
// exit.
std::string* scratch = nullptr;

void RemoveScratch() {
  if (scratch) (void)fs::RemoveAll(*scratch);
}

}  // namespace

const std::string& ScratchDir() {
  if (!scratch) {
    // /dev/shm is used when writable, otherwise /tmp; TARN_FUZZ_TMP overrides either.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    if (const char* t = getenv("TARN_FUZZ_TMP")) base = t;
    std::string tmpl = std::string(base) + "/tarn-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, nul-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) Fail("mkdtemp failed");
    scratch = new std::string(buf.data());
    // Registered only once, because this branch runs only while scratch is null.
    atexit(RemoveScratch);
  }
  return *scratch;
}

// Removes each entry rather than the directory itself, so the path returned by ScratchDir stays
// valid.
void ResetDir() {
  const std::string& dir = ScratchDir();
  std::vector<std::string> names;
  Check(fs::ListDir(dir, &names).ok(), "list scratch dir");
  for (const std::string& name : names) {
    Check(fs::RemoveAll(fs::JoinPath(dir, name)).ok(), "clear scratch dir");
  }
}

void PutFile(std::string_view name, std::string_view bytes) {
  fs::File f;
  std::string path = fs::JoinPath(ScratchDir(), name);
  // O_TRUNC lets a target replace a file PutCollection already wrote, such as docs.json, without
  // leaving bytes from the longer old content.
  Check(fs::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &f).ok(), "create file");
  Check(f.WriteAll(bytes).ok(), "write file");
}

std::string TestSchemaJson() {
  return R"({"name": "fuzz", "fields": [
  {"name": "title", "data_type": "String", "nullable": true},
  {"name": "n", "data_type": "Int64", "nullable": false},
  {"name": "price", "data_type": "Double", "nullable": true},
  {"name": "tags", "data_type": "ArrayString", "nullable": true}],
 "vectors": [
  {"name": "emb", "data_type": "VectorFp32", "dimension": 4},
  {"name": "sp", "data_type": "SparseVectorFp32", "dimension": 0}]})";
}

void PutCollection() {
  PutFile("schema.json", TestSchemaJson());
  PutFile("docs.json", "[]");
  PutFile("manifest.json",
          R"({"wal_active_seq": 1, "wal_checkpoint_seq": 0, "wal_ops_since_checkpoint": 0,)"
          R"( "wal_bytes_since_checkpoint": 0})");
}

void CheckCheckpointRoundTrip(const CollectionEngine& engine) {
  // The checkpoint overwrites the files in the scratch directory, so the reload below sees only
  // what it wrote.
  Status s = storage::Checkpoint(ScratchDir(), engine);
  if (!s.ok()) Fail("checkpoint of a loaded collection: " + s.Display());
  auto again = storage::LoadCollection(ScratchDir(), /*writable=*/false);
  if (!again.ok()) Fail("reload after checkpoint: " + again.status().Display());
  const CollectionEngine& e = *again.value().engine;
  Check(e.schema() == engine.schema(), "schema equal after checkpoint");
  Check(e.count() == engine.count(), "document count equal after checkpoint");
  // Documents are compared by position, so a checkpoint must also keep their order.
  for (size_t i = 0; i < e.count(); ++i) {
    Check(e.DocAt(i) == engine.DocAt(i), "document equal after checkpoint");
  }
}

void Fail(std::string_view what) {
  fprintf(stderr, "fuzz check failed: %.*s\n", int(what.size()), what.data());
  fflush(stderr);
  abort();
}

}  // namespace tarn::fuzz
