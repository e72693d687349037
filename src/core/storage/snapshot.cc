#include "core/storage/snapshot.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fcntl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/file_util.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/model/json_forms.h"
#include "core/storage/index_files.h"
#include "core/storage/wal.h"

namespace tarn::storage {

namespace {

constexpr const char* kManifestKeys[4] = {"wal_active_seq", "wal_checkpoint_seq",
                                          "wal_ops_since_checkpoint", "wal_bytes_since_checkpoint"};

uint64_t* ManifestSlot(Manifest* m, int i) {
  switch (i) {
    case 0:
      return &m->wal_active_seq;
    case 1:
      return &m->wal_checkpoint_seq;
    case 2:
      return &m->wal_ops_since_checkpoint;
    default:
      return &m->wal_bytes_since_checkpoint;
  }
}
uint64_t ManifestValue(Manifest m, int i) { return *ManifestSlot(&m, i); }

bool ReadManifestObject(json::Reader& r, Manifest* m) {
  bool seen[4] = {false, false, false, false};
  std::string key;
  r.BeginObject();
  while (r.NextKey(&key)) {
    auto it = std::find(std::begin(kManifestKeys), std::end(kManifestKeys), key);
    if (it == std::end(kManifestKeys)) {
      r.Skip();
      continue;
    }
    int i = int(it - std::begin(kManifestKeys));
    if (seen[i]) {
      r.Fail("duplicate field `" + key + "`");
      return false;
    }
    seen[i] = true;
    r.ReadUInt64(ManifestSlot(m, i));
  }
  if (!r.ok()) return false;
  for (int i = 0; i < 4; ++i) {
    if (!seen[i]) {
      r.Fail(std::string("missing field `") + kManifestKeys[i] + "`");
      return false;
    }
  }
  return true;
}

// The manifest also reads as an array of its four numbers in field order.
bool ReadManifestArray(json::Reader& r, Manifest* m) {
  r.BeginArray();
  int n = 0;
  while (r.NextElement()) {
    if (n == 4) {
      r.Fail("trailing characters");
      return false;
    }
    r.ReadUInt64(ManifestSlot(m, n++));
  }
  if (r.ok() && n < 4) {
    r.Fail("invalid length " + std::to_string(n) + ", expected struct Manifest with 4 elements");
  }
  return r.ok();
}

Status ParseManifest(std::string_view text, Manifest* m) {
  json::Reader r(text);
  json::Reader::Token t = r.Peek();
  if (t == json::Reader::Token::kObject) {
    ReadManifestObject(r, m);
  } else if (t == json::Reader::Token::kArray) {
    ReadManifestArray(r, m);
  } else {
    // Reading the value first lets the reader report text that is not JSON.
    json::Value v;
    if (r.ReadValue(&v)) r.Fail("invalid type: expected struct Manifest");
  }
  if (r.ok()) r.Finish();
  if (!r.ok()) return Status::Internal("parse manifest failed: " + r.error());
  return Status::OK();
}

// "docs-{n}.json" without padding; the loader reads only this spelling.
std::string SegmentFile(uint64_t n) { return "docs-" + std::to_string(n) + ".json"; }

// Segment numbers of the document segment files in the directory.
std::vector<uint64_t> ListSegmentFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::vector<uint64_t> out;
  if (!fs::ListDir(dir, &names).ok()) return out;
  for (const std::string& name : names) {
    std::string_view v = name;
    if (v.size() <= 10 || v.substr(0, 5) != "docs-" || v.substr(v.size() - 5) != ".json") continue;
    std::string_view digits = v.substr(5, v.size() - 10);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        digits.size() > 19) {
      continue;
    }
    uint64_t n = std::stoull(std::string(digits));
    if (SegmentFile(n) == name) out.push_back(n);
  }
  return out;
}

// Consecutive segment files from docs-0.json on: the set the loader reads.
uint64_t CountLeadingSegments(const std::string& dir) {
  uint64_t n = 0;
  while (fs::Exists(fs::JoinPath(dir, SegmentFile(n)))) ++n;
  return n;
}

// Removes segment files numbered `from` and above. With `must`, a failed
// removal fails: the caller is about to make those numbers readable.
Status RemoveSegmentsFrom(const std::string& dir, uint64_t from, bool must) {
  for (uint64_t n : ListSegmentFiles(dir)) {
    if (n < from) continue;
    fs::IoStatus s = fs::RemoveFile(fs::JoinPath(dir, SegmentFile(n)));
    if (must && !s.ok() && !s.not_found()) return fs::IoFailed("remove " + SegmentFile(n), s);
  }
  return Status::OK();
}

// Removing docs-0.json switches the loader from the segments to docs.json,
// so it must not fail silently.
Status SwitchToDocsJson(const std::string& dir) {
  fs::IoStatus s = fs::RemoveFile(fs::JoinPath(dir, SegmentFile(0)));
  if (!s.ok() && !s.not_found()) return fs::IoFailed("remove docs-0.json", s);
  return Status::OK();
}

// Writes the pretty JSON array of the documents at `slots`, in that order,
// to `tmp` (synced), a few MiB at a time: the text of a large collection is
// several times its vectors' size and never sits in memory whole.
Status WriteDocsTemp(const std::string& tmp, const CollectionEngine& engine,
                     const std::vector<Slot>& slots) {
  constexpr size_t kChunk = size_t{4} << 20;
  fs::File f;
  fs::IoStatus io = fs::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644, &f);
  if (!io.ok()) return fs::IoFailed("create temp file", io);
  std::string buf;
  buf.reserve(kChunk + (size_t{64} << 10));
  json::Writer w(&buf, true);
  w.BeginArray();
  for (Slot s : slots) {
    engine.WriteDocJson(w, s);
    if (buf.size() >= kChunk) {
      io = f.WriteAll(buf);
      if (!io.ok()) return fs::IoFailed("write temp file", io);
      buf.clear();
    }
  }
  w.EndArray();
  io = f.WriteAll(buf);
  if (!io.ok()) return fs::IoFailed("write temp file", io);
  io = f.Sync();
  if (!io.ok()) return fs::IoFailed("sync temp file", io);
  (void)f.Close();
  return Status::OK();
}

// WriteAtomic for a documents file, streamed.
Status WriteDocsFile(const std::string& target, const CollectionEngine& engine,
                     const std::vector<Slot>& slots) {
  const std::string tmp = TempPathFor(target);
  TARN_RETURN_IF_ERROR(WriteDocsTemp(tmp, engine, slots));
  fs::IoStatus io = fs::Rename(tmp, target);
  if (!io.ok()) return fs::IoFailed("atomic rename", io);
  (void)fs::SyncDir(fs::ParentDir(target));
  return Status::OK();
}

Status WriteAllDocs(const std::string& dir, const CollectionEngine& engine) {
  return WriteDocsFile(fs::JoinPath(dir, "docs.json"), engine, engine.order());
}

Status WriteSegment(const std::string& dir, uint64_t n, const CollectionEngine& engine,
                    const std::vector<Slot>& slots) {
  return WriteDocsFile(fs::JoinPath(dir, SegmentFile(n)), engine, slots);
}

// Writes the documents so that, whenever the sequence stops (a crash), the
// files the loader reads (docs-0.json, docs-1.json, ... up to the first
// missing one, else docs.json) are wholly the old snapshot or wholly the new
// one; the log replay then completes either.
//  - One file: docs.json is written while any docs-0.json still hides it;
//    removing docs-0.json is the switch. Later numbered files are removed by
//    listing, since stale ones beyond a gap would be read once a future
//    checkpoint fills the gap.
//  - Same segment count: every id sits in the same segment in old and new,
//    so a mix of old and new segments is per id old or new, and replaying
//    the log (repeatable per id) ends the same either way.
//  - Count changes: first fall back to docs.json (as above), clear all
//    numbered files, write the segments from the last down and docs-0.json
//    last; until docs-0.json exists the loader reads docs.json.
Status WriteDocuments(const std::string& dir, const CollectionEngine& engine) {
  const uint64_t k = engine.segment_num;
  const uint64_t old_k = CountLeadingSegments(dir);
  if (k < 2) {
    TARN_RETURN_IF_ERROR(WriteAllDocs(dir, engine));
    TARN_RETURN_IF_ERROR(SwitchToDocsJson(dir));
    return RemoveSegmentsFrom(dir, 1, false);
  }
  std::vector<std::vector<Slot>> segments(k);
  for (Slot s : engine.order()) segments[Fnv1a64(engine.id(s)) % k].push_back(s);
  if (old_k == k) {
    for (uint64_t n = 0; n < k; ++n)
      TARN_RETURN_IF_ERROR(WriteSegment(dir, n, engine, segments[n]));
  } else {
    if (old_k >= 1) {
      TARN_RETURN_IF_ERROR(WriteAllDocs(dir, engine));
      TARN_RETURN_IF_ERROR(SwitchToDocsJson(dir));
    }
    TARN_RETURN_IF_ERROR(RemoveSegmentsFrom(dir, 0, true));
    for (uint64_t n = k; n-- > 0;) TARN_RETURN_IF_ERROR(WriteSegment(dir, n, engine, segments[n]));
  }
  (void)fs::RemoveFile(fs::JoinPath(dir, "docs.json"));
  // A stale file above the new count would read as a lost segment.
  return RemoveSegmentsFrom(dir, k, true);
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Documents go into the engine one by one as they are parsed: their
// temporaries are reused for the next document instead of staying
// interleaved with what the engine keeps.
Status ReadDocsFile(const std::string& path, const char* read_what, const std::string& parse_what,
                    CollectionEngine* engine) {
  fs::FileText text;
  fs::IoStatus io = fs::ReadTextFile(path, &text);
  if (!io.ok()) return fs::IoFailedOrNotFound(read_what, io);
  std::string error;
  if (!ParseDocArray(
          text.view(), [engine](Doc&& d) { engine->AppendLoaded(std::move(d)); }, &error)) {
    return Status::Internal("parse " + parse_what + " failed: " + error);
  }
  return Status::OK();
}

// A segment file numbered above the first missing one means a file of the
// snapshot was lost: loading the others would drop its documents silently.
// (A checkpoint never leaves such a gap; see WriteDocuments.) With no
// docs-0.json but a docs.json, the numbered files are leftovers of a
// checkpoint that switched back to one file, and docs.json is the snapshot.
Status CheckSegmentGap(const std::string& dir, uint64_t first_missing) {
  std::vector<uint64_t> present = ListSegmentFiles(dir);
  std::sort(present.begin(), present.end());
  auto beyond = std::upper_bound(present.begin(), present.end(), first_missing);
  if (beyond == present.end()) return Status::OK();
  if (first_missing == 0 && fs::Exists(fs::JoinPath(dir, "docs.json"))) return Status::OK();
  return Status::NotFound("read segment docs file failed: " + SegmentFile(first_missing) +
                          " is missing but " + SegmentFile(*beyond) +
                          " exists; restore it or move the other segment files away");
}

Status LoadDocuments(const std::string& dir, CollectionEngine* engine) {
  uint64_t n = 0;
  while (fs::Exists(fs::JoinPath(dir, SegmentFile(n)))) ++n;
  TARN_RETURN_IF_ERROR(CheckSegmentGap(dir, n));
  // A checkpoint switches between the two forms all at once, so both on
  // disk means a file that is not the collection's: reading one of them
  // would hide the other's documents.
  if (n > 0 && fs::Exists(fs::JoinPath(dir, "docs.json"))) {
    return Status::Internal(
        "docs.json and docs-0.json both exist; the snapshot is one or the other: remove the "
        "file that is not the collection's");
  }
  const uint64_t segments = n;
  for (n = 0; n < segments; ++n) {
    std::string path = fs::JoinPath(dir, SegmentFile(n));
    TARN_RETURN_IF_ERROR(ReadDocsFile(path, "read segment docs file", SegmentFile(n), engine));
  }
  if (n == 0) {
    TARN_RETURN_IF_ERROR(
        ReadDocsFile(fs::JoinPath(dir, "docs.json"), "read docs.json", "docs.json", engine));
  }
  engine->FinishLoad();
  return Status::OK();
}

}  // namespace

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string TempPathFor(const std::string& target) {
  size_t slash = target.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(target).substr(name_start);
  size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return target + ".tmp";
  return target.substr(0, name_start + dot) + ".tmp";
}

namespace {

// The first half of an atomic replacement: the new bytes under the
// temporary name.
Status WriteTemp(const std::string& tmp, std::string_view bytes, bool sync) {
  fs::File f;
  fs::IoStatus s = fs::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644, &f);
  if (!s.ok()) return fs::IoFailed("create temp file", s);
  s = f.WriteAll(bytes);
  if (!s.ok()) return fs::IoFailed("write temp file", s);
  if (sync) {
    s = f.Sync();
    if (!s.ok()) return fs::IoFailed("sync temp file", s);
  }
  (void)f.Close();
  return Status::OK();
}

}  // namespace

Status WriteAtomic(const std::string& target, std::string_view bytes, bool sync) {
  const std::string tmp = TempPathFor(target);
  TARN_RETURN_IF_ERROR(WriteTemp(tmp, bytes, sync));
  fs::IoStatus s = fs::Rename(tmp, target);
  if (!s.ok()) return fs::IoFailed("atomic rename", s);
  // Makes the rename itself durable; a directory that cannot be synced on
  // this platform is not an error.
  if (sync) (void)fs::SyncDir(fs::ParentDir(target));
  return Status::OK();
}

std::string ManifestToPretty(const Manifest& m) {
  std::string out;
  json::Writer w(&out, /*pretty=*/true);
  w.BeginObject();
  for (int i = 0; i < 4; ++i) {
    w.Key(kManifestKeys[i]);
    w.UInt(ManifestValue(m, i));
  }
  w.EndObject();
  return out;
}

Result<Manifest> ReadManifest(const std::string& dir) {
  std::string text;
  fs::IoStatus io = fs::ReadFile(fs::JoinPath(dir, "manifest.json"), &text);
  if (!io.ok()) return fs::IoFailedOrNotFound("read manifest", io);
  Manifest m;
  TARN_RETURN_IF_ERROR(ParseManifest(text, &m));
  return m;
}

Result<Manifest> LoadManifest(const std::string& dir) {
  Result<Manifest> m = ReadManifest(dir);
  if (m.ok() || m.error().kind != ErrorKind::kNotFound) return m;
  TARN_RETURN_IF_ERROR(SaveManifest(dir, Manifest{}, /*sync=*/true));
  return Manifest{};
}

Status SaveManifest(const std::string& dir, const Manifest& m, bool sync) {
  Manifest stored = m;
  stored.wal_ops_since_checkpoint = 0;
  stored.wal_bytes_since_checkpoint = 0;
  return WriteAtomic(fs::JoinPath(dir, "manifest.json"), ManifestToPretty(stored), sync);
}

namespace {

constexpr char kPendingFile[] = "pending_checkpoint.json";

// The names a note may list: the snapshot's own files, nothing elsewhere.
bool IsSnapshotName(std::string_view name) {
  if (name == "schema.json" || name == "docs.json" || name == "manifest.json" ||
      name == "inverted_indexes.json" || name == "fts_indexes.json") {
    return true;
  }
  if (!name.starts_with("docs-") || !name.ends_with(".json")) return false;
  const std::string_view digits = name.substr(5, name.size() - 10);
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ReadNameList(json::Reader& r, std::vector<std::string>* out) {
  r.BeginArray();
  while (r.NextElement()) {
    std::string name;
    if (!r.ReadString(&name)) return false;
    out->push_back(std::move(name));
  }
  return r.ok();
}

}  // namespace

Status FinishPendingCheckpoint(const std::string& dir) {
  const std::string note = fs::JoinPath(dir, kPendingFile);
  std::string text;
  fs::IoStatus io = fs::ReadFile(note, &text);
  if (io.not_found()) return Status::OK();
  if (!io.ok()) return fs::IoFailed("read pending_checkpoint.json", io);
  std::vector<std::string> replace, remove;
  json::Reader r(text);
  r.BeginObject();
  std::string key;
  while (r.ok() && r.NextKey(&key)) {
    if (key == "replace") {
      ReadNameList(r, &replace);
    } else if (key == "remove") {
      ReadNameList(r, &remove);
    } else {
      r.Skip();
    }
  }
  if (r.ok()) r.Finish();
  if (!r.ok()) return Status::Internal("parse pending_checkpoint.json failed: " + r.error());
  for (const std::vector<std::string>* names : {&replace, &remove}) {
    for (const std::string& name : *names) {
      if (!IsSnapshotName(name)) {
        return Status::Internal("parse pending_checkpoint.json failed: not a snapshot file: " +
                                name);
      }
    }
  }
  for (const std::string& name : replace) {
    const std::string target = fs::JoinPath(dir, name);
    const std::string tmp = TempPathFor(target);
    if (fs::Exists(tmp)) {
      io = fs::Rename(tmp, target);
      if (!io.ok()) return fs::IoFailed("atomic rename", io);
    } else if (!fs::Exists(target)) {
      // Renamed before, or never written: only the first can follow a note.
      return Status::Internal("pending checkpoint: " + name + " is missing");
    }
  }
  for (const std::string& name : remove) {
    io = fs::RemoveFile(fs::JoinPath(dir, name));
    if (!io.ok() && !io.not_found()) return fs::IoFailed("remove " + name, io);
  }
  (void)fs::SyncDir(dir);
  io = fs::RemoveFile(note);
  if (!io.ok() && !io.not_found()) return fs::IoFailed("remove pending_checkpoint.json", io);
  (void)fs::SyncDir(dir);
  return Status::OK();
}

Status CheckpointWhole(const std::string& dir, const CollectionEngine& engine,
                       Manifest* new_manifest) {
  fs::IoStatus io = fs::CreateDirAll(dir);
  if (!io.ok()) return fs::IoFailed("create_dir_all", io);
  TARN_RETURN_IF_ERROR(FinishPendingCheckpoint(dir));
  Result<Manifest> old = LoadManifest(dir);
  if (!old.ok()) return old.status();
  std::vector<std::string> replace, remove;
  auto stage = [&](const std::string& name, const std::string& text) {
    replace.push_back(name);
    return WriteTemp(TempPathFor(fs::JoinPath(dir, name)), text, true);
  };
  TARN_RETURN_IF_ERROR(stage("schema.json", SchemaToPretty(engine.schema())));
  const uint64_t k = engine.segment_num;
  const std::vector<uint64_t> segments = ListSegmentFiles(dir);
  auto stage_docs = [&](const std::string& name, const std::vector<Slot>& slots) {
    replace.push_back(name);
    return WriteDocsTemp(TempPathFor(fs::JoinPath(dir, name)), engine, slots);
  };
  if (k < 2) {
    TARN_RETURN_IF_ERROR(stage_docs("docs.json", engine.order()));
    for (uint64_t n : segments) remove.push_back(SegmentFile(n));
  } else {
    std::vector<std::vector<Slot>> parts(k);
    for (Slot s : engine.order()) parts[Fnv1a64(engine.id(s)) % k].push_back(s);
    for (uint64_t n = 0; n < k; ++n) {
      TARN_RETURN_IF_ERROR(stage_docs(SegmentFile(n), parts[n]));
      parts[n] = std::vector<Slot>();
    }
    remove.push_back("docs.json");
    for (uint64_t n : segments) {
      if (n >= k) remove.push_back(SegmentFile(n));
    }
  }
  for (const auto& [name, text] : FieldIndexFileTexts(dir, engine, true)) {
    TARN_RETURN_IF_ERROR(stage(name, text));
  }
  Manifest m;
  m.wal_active_seq = SaturatingAdd(old.value().wal_active_seq, 1);
  m.wal_checkpoint_seq = old.value().wal_active_seq;
  TARN_RETURN_IF_ERROR(stage("manifest.json", ManifestToPretty(m)));

  std::string note;
  json::Writer w(&note, /*pretty=*/true);
  w.BeginObject();
  for (const auto& [key, names] : {std::pair{"replace", &replace}, std::pair{"remove", &remove}}) {
    w.Key(key);
    w.BeginArray();
    for (const std::string& name : *names) w.String(name);
    w.EndArray();
  }
  w.EndObject();
  // The note's rename is the commit, so its directory entry must be durable
  // before the call may report success.
  const std::string note_path = fs::JoinPath(dir, kPendingFile);
  TARN_RETURN_IF_ERROR(WriteTemp(TempPathFor(note_path), note, true));
  io = fs::Rename(TempPathFor(note_path), note_path);
  if (!io.ok()) return fs::IoFailed("atomic rename", io);
  io = fs::SyncDir(dir);
  if (!io.ok()) {
    (void)fs::RemoveFile(note_path);
    return fs::IoFailed("sync directory", io);
  }
  // From here the new snapshot is the collection's: a completion that fails
  // now is finished by the next checkpoint or load.
  if (new_manifest) *new_manifest = m;
  if (!FinishPendingCheckpoint(dir).ok()) return Status::OK();
  return RemoveOldWalSegments(dir, m);
}

Status Checkpoint(const std::string& dir, const CollectionEngine& engine, Manifest* new_manifest) {
  fs::IoStatus io = fs::CreateDirAll(dir);
  if (!io.ok()) return fs::IoFailed("create_dir_all", io);
  TARN_RETURN_IF_ERROR(FinishPendingCheckpoint(dir));
  // A change between one documents file and segments (or of the segment
  // count) replaces the documents files together.
  const uint64_t k = engine.segment_num < 2 ? 0 : engine.segment_num;
  if (CountLeadingSegments(dir) != k) return CheckpointWhole(dir, engine, new_manifest);
  Result<Manifest> old = LoadManifest(dir);
  if (!old.ok()) return old.status();
  TARN_RETURN_IF_ERROR(
      WriteAtomic(fs::JoinPath(dir, "schema.json"), SchemaToPretty(engine.schema()), true));
  TARN_RETURN_IF_ERROR(WriteDocuments(dir, engine));
  TARN_RETURN_IF_ERROR(WriteFieldIndexFiles(dir, engine));
  Manifest m;
  m.wal_active_seq = SaturatingAdd(old.value().wal_active_seq, 1);
  m.wal_checkpoint_seq = old.value().wal_active_seq;
  TARN_RETURN_IF_ERROR(SaveManifest(dir, m, true));
  if (new_manifest) *new_manifest = m;
  return RemoveOldWalSegments(dir, m);
}

bool CollectionExists(const std::string& dir) {
  if (!fs::Exists(fs::JoinPath(dir, "schema.json"))) return false;
  if (fs::Exists(fs::JoinPath(dir, "docs.json")) || fs::Exists(fs::JoinPath(dir, SegmentFile(0))))
    return true;
  // Other segment files without docs-0.json: a damaged snapshot, which the
  // load reports, not an empty directory to write a new collection into.
  return !ListSegmentFiles(dir).empty();
}

Result<LoadResult> LoadCollection(const std::string& dir, bool writable) {
  TARN_RETURN_IF_ERROR(FinishPendingCheckpoint(dir));
  std::string text;
  fs::IoStatus io = fs::ReadTextFile(fs::JoinPath(dir, "schema.json"), &text);
  if (!io.ok()) return fs::IoFailedOrNotFound("read schema.json", io);
  CollectionSchema schema;
  std::string error;
  if (!ParseCollectionSchema(text, &schema, &error)) {
    return Status::Internal("parse schema.json failed: " + error);
  }
  text.clear();
  text.shrink_to_fit();
  LoadResult out;
  out.engine = std::make_unique<CollectionEngine>(std::move(schema));
  TARN_RETURN_IF_ERROR(LoadDocuments(dir, out.engine.get()));
  Result<FieldIndexFiles> index_files = LoadFieldIndexFiles(dir, out.engine.get());
  if (!index_files.ok()) return index_files.status();
  out.engine->segment_num = 0;
  out.engine->read_only = false;
  out.engine->enable_mmap = true;
  if (!fs::Exists(fs::JoinPath(dir, "manifest.json")))
    TARN_RETURN_IF_ERROR(CheckLogWithoutManifest(dir));
  Result<Manifest> m = LoadManifest(dir);
  if (!m.ok()) return m.status();
  out.manifest = m.value();
  TARN_RETURN_IF_ERROR(
      ReplayWal(*out.engine, dir, out.manifest, writable, &out.active_segment_len, &out.replayed));
  RebuildFieldIndexes(out.engine.get(), index_files.value());
#ifdef __GLIBC__
  // Parsing left the file text and many small temporaries freed in between
  // the documents; hand those pages back rather than keep them resident.
  malloc_trim(0);
#endif
  return out;
}

}  // namespace tarn::storage
