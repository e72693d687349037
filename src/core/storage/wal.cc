#include "core/storage/wal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/base/file_util.h"
#include "core/base/worker_pool.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/model/json_forms.h"

namespace tarn::storage {

namespace {

const char* OpName(WalOp op) {
  switch (op) {
    case WalOp::kInsert:
      return "insert";
    case WalOp::kUpsert:
      return "upsert";
    case WalOp::kUpdate:
      return "update";
    case WalOp::kDelete:
      return "delete";
  }
  return "insert";
}

std::optional<WalOp> OpFromName(std::string_view name) {
  if (name == "insert") return WalOp::kInsert;
  if (name == "upsert") return WalOp::kUpsert;
  if (name == "update") return WalOp::kUpdate;
  if (name == "delete") return WalOp::kDelete;
  return std::nullopt;
}

struct WalRecord {
  WalOp op = WalOp::kInsert;
  std::vector<Doc> docs;
  std::vector<std::string> ids;
};

bool ReadIds(json::Reader& r, std::vector<std::string>* ids) {
  r.BeginArray();
  while (r.NextElement()) {
    std::string id;
    if (!r.ReadString(&id)) return false;
    ids->push_back(std::move(id));
  }
  return r.ok();
}

bool Fail(json::Reader& r, const std::string& message) {
  r.Fail(message);
  return false;
}

// One pass over a record object. The payload is decoded only once the op is
// known (given, or read earlier in this object); a payload met before the op
// is skipped and *deferred set, and the caller reads the object again with
// the op it found. Records we write put "op" first, so that is one pass.
bool ReadRecordPass(json::Reader& r, std::optional<WalOp> op, WalRecord* rec, bool* deferred) {
  bool seen_op = false, seen_payload = false;
  std::string key;
  r.BeginObject();
  while (r.NextKey(&key)) {
    if (key == "op") {
      if (seen_op) return Fail(r, "duplicate field `op`");
      seen_op = true;
      std::string name;
      if (!r.ReadString(&name)) return false;
      op = OpFromName(name);
      if (!op) {
        return Fail(r, "unknown variant `" + name +
                           "`, expected one of `insert`, `upsert`, `update`, `delete`");
      }
    } else if (key != "docs" && key != "ids") {
      r.Skip();
    } else if (!op) {
      *deferred = true;
      r.Skip();
    } else if ((key == "ids") != (*op == WalOp::kDelete)) {
      r.Skip();  // the other variants' payload key is unknown to this one
    } else {
      if (seen_payload) return Fail(r, "duplicate field `" + key + "`");
      seen_payload = true;
      bool read = *op == WalOp::kDelete ? ReadIds(r, &rec->ids) : ReadDocArray(r, &rec->docs);
      if (!read) return false;
    }
  }
  if (!r.ok()) return false;
  if (!seen_op) return Fail(r, "missing field `op`");
  rec->op = *op;
  if (!seen_payload && !*deferred) {
    return Fail(r, *op == WalOp::kDelete ? "missing field `ids`" : "missing field `docs`");
  }
  return true;
}

bool ParseWalRecord(std::string_view line, WalRecord* rec, std::string* error) {
  bool deferred = false;
  json::Reader r(line);
  if (ReadRecordPass(r, std::nullopt, rec, &deferred) && r.Finish() && deferred) {
    WalOp op = rec->op;
    *rec = WalRecord();
    r = json::Reader(line);
    bool again = false;
    if (ReadRecordPass(r, op, rec, &again)) r.Finish();
  }
  if (r.ok()) return true;
  *error = r.error();
  return false;
}

void ApplyRecord(CollectionEngine& engine, WalRecord rec) {
  switch (rec.op) {
    case WalOp::kInsert:  // replayed as upserts: its effect may be in the snapshot already
    case WalOp::kUpsert:
      engine.Upsert(std::move(rec.docs));
      break;
    case WalOp::kUpdate:
      engine.Update(std::move(rec.docs));
      break;
    case WalOp::kDelete:
      engine.Delete(rec.ids);
      break;
  }
}

bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; *len gets its length.
uint32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[i + k])); };
  uint32_t c = b(0);
  if (c < 0x80) return *len = 1, c;
  if (c < 0xE0) return *len = 2, ((c & 0x1F) << 6) | (b(1) & 0x3F);
  if (c < 0xF0) return *len = 3, ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  *len = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Trims Unicode white space at both ends. REQUIRES: valid UTF-8.
std::string_view TrimUnicode(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && IsWhiteSpace(DecodeAt(s, 0, &len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!IsWhiteSpace(DecodeAt(s, start, &len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

struct Line {
  std::string_view text;  // trimmed, not empty
  size_t start;           // offset of the raw line in the segment
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view t = TrimUnicode(text.substr(pos, end - pos));
    if (!t.empty()) lines.push_back({t, pos});
    pos = end + 1;
  }
  return lines;
}

// A record cut short by a crash during its append: the last line of the
// active segment, begun but not closed.
bool IsTornTail(const Line& line, bool last, bool active) {
  return active && last && line.text.front() == '{' && line.text.back() != '}';
}

// Cuts the segment back to `len` so the next append starts on a fresh line
// instead of being glued onto the torn one.
Status CutSegment(const std::string& path, uint64_t len) {
  fs::File f;
  fs::IoStatus s = fs::File::Open(path, O_WRONLY, 0, &f);
  if (!s.ok()) return fs::IoFailed("open wal segment", s);
  s = f.Truncate(len);
  if (s.ok()) s = f.Sync();
  if (!s.ok()) return fs::IoFailed("truncate wal segment", s);
  return Status::OK();
}

Status EndLastLine(const std::string& path) {
  fs::File f;
  fs::IoStatus s = fs::File::Open(path, O_WRONLY | O_APPEND, 0, &f);
  if (!s.ok()) return fs::IoFailed("open wal segment", s);
  s = f.WriteAll("\n");
  if (s.ok()) s = f.Sync();
  if (!s.ok()) return fs::IoFailed("append wal segment", s);
  return Status::OK();
}

Status ReplaySegment(CollectionEngine& engine, const std::string& path, bool active,
                     bool repair_tail, ReplayCount* count) {
  fs::File f;
  fs::IoStatus s = fs::File::Open(path, O_RDONLY, 0, &f);
  if (!s.ok()) return fs::IoFailed("open wal segment", s);
  std::string text;
  s = f.ReadAll(&text);
  if (s.ok()) s = fs::CheckUtf8(text);
  if (!s.ok()) return fs::IoFailed("read wal segment", s);
  f = fs::File();
  std::vector<Line> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    WalRecord rec;
    std::string error;
    if (ParseWalRecord(lines[i].text, &rec, &error)) {
      ApplyRecord(engine, std::move(rec));
      ++count->records;
      count->bytes += lines[i].text.size() + 1;
      continue;
    }
    if (!IsTornTail(lines[i], i + 1 == lines.size(), active)) {
      return Status::Internal("parse wal record failed: " + error);
    }
    if (repair_tail) return CutSegment(path, lines[i].start);
  }
  // A write stopped just before its newline leaves a whole record that the
  // next append would be glued onto.
  if (repair_tail && active && !text.empty() && text.back() != '\n') return EndLastLine(path);
  return Status::OK();
}

// Parses "wal-{n}.jsonl": n decimal with an optional '+', leading zeros
// allowed, fitting in 64 bits.
bool ParseSegmentName(std::string_view name, uint64_t* seq) {
  constexpr std::string_view kPrefix = "wal-", kSuffix = ".jsonl";
  if (name.size() < kPrefix.size() + kSuffix.size() || name.substr(0, 4) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view num = name.substr(4, name.size() - 4 - kSuffix.size());
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (num.empty()) return false;
  uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *seq = v;
  return true;
}

// Names of the directory with the sequence numbers they parse to.
Status ListSegments(const std::string& dir, std::vector<std::pair<uint64_t, std::string>>* out) {
  std::vector<std::string> names;
  bool entry_failed = false;
  fs::IoStatus s = fs::ListDir(dir, &names, &entry_failed);
  if (!s.ok()) return fs::IoFailed(entry_failed ? "read_dir entry" : "read_dir", s);
  for (std::string& name : names) {
    uint64_t seq;
    if (ParseSegmentName(name, &seq)) out->emplace_back(seq, std::move(name));
  }
  return Status::OK();
}

// Whether the segment holds anything to replay. An empty file is what an
// append that failed before writing leaves; it loses nothing.
bool HoldsRecords(const std::string& dir, const std::string& name) {
  uint64_t size = 0;
  return fs::Exists(fs::JoinPath(dir, name), &size) && size > 0;
}

// A segment above the active one is never replayed and would be deleted by a
// later checkpoint, so its records would be lost without a word. Segments at
// or below wal_checkpoint_seq are leftovers of a checkpoint that stopped
// before deleting them; the snapshot holds their records.
Status CheckNoStraySegments(const std::string& dir, const Manifest& m,
                            const std::vector<std::pair<uint64_t, std::string>>& segments) {
  for (const auto& [seq, name] : segments) {
    if (seq <= m.wal_active_seq || !HoldsRecords(dir, name)) continue;
    return Status::Internal(
        "log segment " + name + " lies outside the range of manifest.json (wal_checkpoint_seq " +
        std::to_string(m.wal_checkpoint_seq) + ", wal_active_seq " +
        std::to_string(m.wal_active_seq) + "); restore manifest.json or move the segment away");
  }
  return Status::OK();
}

}  // namespace

Status CheckLogWithoutManifest(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> segments;
  TARN_RETURN_IF_ERROR(ListSegments(dir, &segments));
  std::sort(segments.begin(), segments.end());
  for (const auto& [seq, name] : segments) {
    if (!HoldsRecords(dir, name)) continue;
    return Status::NotFound("read manifest failed: manifest.json is missing but log segment " +
                            name +
                            " holds records; restore manifest.json or move the "
                            "segment away");
  }
  return Status::OK();
}

bool LogHoldsRecords(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> segments;
  if (!ListSegments(dir, &segments).ok()) return false;
  for (const auto& [seq, name] : segments) {
    if (HoldsRecords(dir, name)) return true;
  }
  return false;
}

std::string WalSegmentName(uint64_t seq) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "wal-%020llu.jsonl", static_cast<unsigned long long>(seq));
  return buf;
}

namespace {

// `{"op":"<op>","docs":[` as the writer puts it, left open for the documents.
void BeginDocsRecord(json::Writer& w, WalOp op) {
  w.BeginObject();
  w.Key("op");
  w.String(OpName(op));
  w.Key("docs");
  w.BeginArray();
}

void WriteDeleteRecord(json::Writer& w, const std::vector<std::string>& ids) {
  w.BeginObject();
  w.Key("op");
  w.String("delete");
  w.Key("ids");
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
  w.EndObject();
}

// Rough cost of encoding a document, in vector elements (each about ten
// bytes of text), to decide whether a batch is worth splitting.
size_t EncodeWork(const Doc& d) {
  size_t work = 8 + d.fields.size();
  for (const auto& [name, v] : d.vectors) {
    if (const DenseF32* dense = std::get_if<DenseF32>(&v)) {
      work += dense->size();
    } else if (const SparseVector* sparse = std::get_if<SparseVector>(&v)) {
      work += 2 * sparse->size();
    } else {
      work += 16;
    }
  }
  return work;
}

// Below this much work per chunk, handing chunks to other threads costs
// more than it saves.
constexpr size_t kChunkWork = size_t{16} << 10;

// Splits docs into runs of about equal work, each of about kChunkWork or
// more, a few per thread of the worker pool (so that a thread slowed by
// other work delays only a small run); returns the start of each run and
// docs.size() last. A small batch is one run and leaves the pool alone.
std::vector<size_t> ChunkStarts(const std::vector<Doc>& docs) {
  std::vector<size_t> work(docs.size());
  size_t total = 0;
  for (size_t i = 0; i < docs.size(); ++i) total += work[i] = EncodeWork(docs[i]);
  size_t chunks = total / kChunkWork;
  if (chunks >= 2) {
    const size_t threads = WorkerPool::Instance().size();
    chunks = threads == 0 ? 1 : std::min(chunks, 4 * (threads + 1));
  }
  std::vector<size_t> starts = {0};
  if (chunks >= 2) {
    size_t done = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      // Cut before doc i once the runs so far hold their share of the work.
      if (done * chunks >= total * starts.size()) starts.push_back(i);
      done += work[i];
    }
  }
  starts.push_back(docs.size());
  return starts;
}

}  // namespace

std::string EncodeWalDocs(WalOp op, const std::vector<Doc>& docs) {
  std::string out;
  json::Writer w(&out);
  BeginDocsRecord(w, op);
  for (const Doc& d : docs) WriteDoc(w, d);
  w.EndArray();
  w.EndObject();
  return out;
}

std::string EncodeWalDelete(const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(&out);
  WriteDeleteRecord(w, ids);
  return out;
}

std::string_view WalLineBuilder::Docs(WalOp op, const std::vector<Doc>& docs) {
  line_.clear();
  json::Writer w(&line_);
  BeginDocsRecord(w, op);
  const std::vector<size_t> starts = ChunkStarts(docs);
  const size_t chunks = starts.size() - 1;
  if (parts_.size() < chunks) parts_.resize(chunks);
  // Chunk 0 goes on through `w`, inside the record's array. Every other
  // chunk is written as an array of its own ("[doc,doc", left open), whose
  // opening bracket the join below replaces with a comma.
  auto encode = [&](size_t c) {
    if (c == 0) {
      for (size_t i = starts[0]; i < starts[1]; ++i) WriteDoc(w, docs[i]);
      return;
    }
    std::string& part = parts_[c];
    part.clear();
    json::Writer pw(&part);
    pw.BeginArray();
    for (size_t i = starts[c]; i < starts[c + 1]; ++i) WriteDoc(pw, docs[i]);
  };
  if (chunks == 1) {
    encode(0);
  } else {
    WorkerPool::Instance().ParallelFor(chunks, encode);
  }
  for (size_t c = 1; c < chunks; ++c) {
    line_.push_back(',');
    line_.append(parts_[c], 1);
  }
  w.EndArray();
  w.EndObject();
  line_.push_back('\n');
  return line_;
}

std::string_view WalLineBuilder::Delete(const std::vector<std::string>& ids) {
  line_.clear();
  json::Writer w(&line_);
  WriteDeleteRecord(w, ids);
  line_.push_back('\n');
  return line_;
}

void WalLineBuilder::Trim() {
  size_t held = line_.capacity();
  for (const std::string& part : parts_) held += part.capacity();
  if (held <= kKeepBytes) return;
  line_ = std::string();
  parts_ = std::vector<std::string>();
}

Status WalWriter::OpenSegment(const std::string& dir, bool* created) {
  if (!manifest_) {
    fs::IoStatus s = fs::CreateDirAll(dir);
    if (!s.ok()) return fs::IoFailed("create_dir_all", s);
    Result<Manifest> m = ReadManifest(dir);
    if (!m.ok()) return m.status();
    manifest_ = m.value();
  }
  const std::string path = fs::JoinPath(dir, WalSegmentName(manifest_->wal_active_seq));
  *created = true;
  fs::IoStatus s = fs::File::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0644, &segment_);
  if (!s.ok() && s.code() == EEXIST) {
    *created = false;
    s = fs::File::Open(path, O_WRONLY | O_APPEND, 0, &segment_);
  }
  if (s.ok()) s = segment_.Size(&len_);
  if (!s.ok()) {
    Forget();
    return fs::IoFailed("open wal segment", s);
  }
  return Status::OK();
}

Result<AppendResult> WalWriter::Append(const std::string& dir, std::string_view record,
                                       bool full_sync) {
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record).push_back('\n');
  return AppendLine(dir, line, full_sync);
}

Result<AppendResult> WalWriter::AppendLine(const std::string& dir, std::string_view line,
                                           bool full_sync) {
  // Without its newline the next record would be glued onto this one.
  if (line.empty() || line.back() != '\n') {
    return Status::Internal("log record does not end with a newline");
  }
  bool created = false;
  if (!segment_.is_open()) TARN_RETURN_IF_ERROR(OpenSegment(dir, &created));
  // One write, so a crash tears at most this record; a failure cuts the
  // segment back, so nothing of it stays in front of the next record.
  fs::IoStatus s = segment_.WriteAll(line);
  const char* what = "append wal segment";
  if (s.ok()) {
    s = full_sync ? segment_.Sync() : segment_.DataSync();
    what = full_sync ? "fsync wal segment" : "fdatasync wal segment";
  }
  // A new segment's directory entry must be durable too, or the record
  // could vanish with it after a power loss.
  if (s.ok() && created && full_sync) {
    s = fs::SyncDir(dir);
    what = "fsync wal segment";
  }
  if (!s.ok()) {
    (void)segment_.Truncate(len_);
    Forget();
    return fs::IoFailed(what, s);
  }
  len_ += line.size();
  AppendResult out;
  out.bytes = line.size();
  out.manifest = *manifest_;
  out.segment_len = len_;
  return out;
}

void WalWriter::SetManifest(const Manifest& m) {
  segment_ = fs::File();
  manifest_ = m;
}

void WalWriter::Forget() {
  segment_ = fs::File();
  manifest_.reset();
  len_ = 0;
}

Result<AppendResult> AppendWalRecord(const std::string& dir, const std::string& record,
                                     bool full_sync) {
  WalWriter writer;
  return writer.Append(dir, record, full_sync);
}

Status ReplayWal(CollectionEngine& engine, const std::string& dir, const Manifest& m,
                 bool repair_tail, uint64_t* active_len, ReplayCount* count) {
  ReplayCount unused;
  if (count == nullptr) count = &unused;
  // Every checkpoint leaves the checkpointed segment below the active one
  // (0/0 is the manifest made afresh for a directory without a log). A
  // manifest that says otherwise (edited, or copied from elsewhere) would
  // replay nothing and let the next checkpoint delete the active segment.
  if (m.wal_active_seq != 0 && m.wal_checkpoint_seq >= m.wal_active_seq) {
    return Status::Internal("manifest.json: wal_checkpoint_seq " +
                            std::to_string(m.wal_checkpoint_seq) + " is not below wal_active_seq " +
                            std::to_string(m.wal_active_seq) + "; restore manifest.json");
  }
  // Only segments that exist are visited: the manifest's range may be huge.
  std::vector<std::pair<uint64_t, std::string>> segments;
  TARN_RETURN_IF_ERROR(ListSegments(dir, &segments));
  std::sort(segments.begin(), segments.end());
  TARN_RETURN_IF_ERROR(CheckNoStraySegments(dir, m, segments));
  std::unordered_set<uint64_t> canonical;
  for (const auto& [seq, name] : segments) {
    if (name == WalSegmentName(seq)) canonical.insert(seq);
  }
  // Only the padded spelling is a segment. A file of another spelling in
  // the replay range, with the segment itself missing, may well hold its
  // records: it fails the load rather than be skipped now and deleted later.
  for (const auto& [seq, name] : segments) {
    if (seq <= m.wal_checkpoint_seq || seq > m.wal_active_seq) continue;
    if (name == WalSegmentName(seq) || canonical.count(seq) != 0) continue;
    return Status::Internal("log segment " + name + " is named otherwise than " +
                            WalSegmentName(seq) +
                            ", which it would be in the log; rename it or move it away");
  }
  for (const auto& [seq, name] : segments) {
    if (seq <= m.wal_checkpoint_seq || seq > m.wal_active_seq) continue;
    if (name != WalSegmentName(seq)) continue;
    TARN_RETURN_IF_ERROR(ReplaySegment(engine, fs::JoinPath(dir, name), seq == m.wal_active_seq,
                                       repair_tail, count));
  }
  if (active_len) *active_len = ActiveSegmentLength(dir, m);
  return Status::OK();
}

Status RemoveOldWalSegments(const std::string& dir, const Manifest& m) {
  std::vector<std::pair<uint64_t, std::string>> segments;
  TARN_RETURN_IF_ERROR(ListSegments(dir, &segments));
  for (const auto& [seq, name] : segments) {
    // A checkpoint deletes only what the log could have written.
    if (seq > m.wal_checkpoint_seq || name != WalSegmentName(seq)) continue;
    fs::IoStatus s = fs::RemoveFile(fs::JoinPath(dir, name));
    if (!s.ok()) return fs::IoFailed("remove old wal segment", s);
  }
  return Status::OK();
}

uint64_t ActiveSegmentLength(const std::string& dir, const Manifest& m) {
  uint64_t size = 0;
  if (!fs::Exists(fs::JoinPath(dir, WalSegmentName(m.wal_active_seq)), &size)) return 0;
  return size;
}

}  // namespace tarn::storage
