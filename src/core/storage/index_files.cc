/*
 * Saves and restores the scalar (inverted) and full-text field indexes of a collection, each kind
 * in its own pretty-printed JSON file keyed by field name. FieldIndexFileTexts renders the files'
 * texts and WriteFieldIndexFiles writes them. LoadFieldIndexFiles reads the files back into the
 * engine and reports which of the two it parsed. RebuildFieldIndexes must be given that report:
 * for each kind whose file was absent or malformed, it builds the indexes again from the schema.
 */
#include "core/storage/index_files.h"

#include <utility>
#include <vector>

#include "core/base/file_util.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/storage/snapshot.h"

namespace tarn::storage {

namespace {

constexpr const char* kInvertedFile = "inverted_indexes.json";
constexpr const char* kFtsFile = "fts_indexes.json";

// Each index goes out as the value under its field's key. `write_one` writes that value through
// the same writer, so it must emit exactly one JSON value.
template <class Map, class WriteOne>
std::string MapToPretty(const Map& map, WriteOne write_one) {
  std::string out;
  json::Writer w(&out, /*pretty=*/true);
  w.BeginObject();
  for (const auto& [field, index] : map) {
    w.Key(field);
    write_one(w, index);
  }
  w.EndObject();
  return out;
}

// Reads `name` into (field, record) pairs. Ok with *parsed false when the
// file is absent or malformed.
template <class Record, class ReadRecord>
Status ReadMapFile(const std::string& dir, const char* name, ReadRecord read_record,
                   std::vector<std::pair<std::string, Record>>* out, bool* parsed) {
  *parsed = false;
  std::string text;
  fs::IoStatus io = fs::ReadFile(fs::JoinPath(dir, name), &text);
  if (io.not_found()) return Status::OK();
  // Only a missing file counts as no file. Any other I/O failure is returned as an error, while
  // bad content is not.
  if (!io.ok()) return fs::IoFailed(std::string("read ") + name, io);
  json::Reader r(text);
  r.BeginObject();
  std::string field;
  while (r.NextKey(&field)) {
    Record record;
    // A record that fails to read stops the loop. What was read so far survives only if the reader
    // still reports ok.
    if (!read_record(r, &record)) break;
    out->emplace_back(std::move(field), std::move(record));
  }
  if (r.ok()) r.Finish();
  *parsed = r.ok();
  // Partial results are dropped, so a malformed file contributes nothing rather than its leading
  // entries.
  if (!*parsed) out->clear();
  return Status::OK();
}

// True only for a map with "built" set to boolean true. Its "type" must be the given name as a
// string, or the given code as an unsigned integer; a type of any other JSON kind never matches.
bool BuiltWithType(const json::Value& map, std::string_view name, uint64_t code) {
  if (!map.is_object()) return false;
  const json::Value* built = map.Find("built");
  if (built == nullptr || !built->is_bool() || !built->as_bool()) return false;
  const json::Value* type = map.Find("type");
  if (type == nullptr) return false;
  if (type->is_string()) return type->as_string() == name;
  return type->type() == json::Value::Type::kUInt && type->as_uint() == code;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> FieldIndexFileTexts(const std::string& dir,
                                                                     const CollectionEngine& engine,
                                                                     bool emptied) {
  std::vector<std::pair<std::string, std::string>> out;
  const FieldIndexes& indexes = engine.field_indexes();
  auto id_of = [&engine](text::DocRef d) -> std::string_view { return engine.id(d); };
  // An index kind with no entries in memory produces no text, so its file is left as it is.
  if (!indexes.inverted_map().empty()) {
    out.emplace_back(kInvertedFile, MapToPretty(indexes.inverted_map(),
                                                [&](json::Writer& w, const text::InvertedIndex& i) {
                                                  i.Write(w, id_of);
                                                }));
  } else if (emptied && fs::Exists(fs::JoinPath(dir, kInvertedFile))) {
    out.emplace_back(kInvertedFile, "{}");
  }
  if (!indexes.fts_map().empty()) {
    out.emplace_back(kFtsFile,
                     MapToPretty(indexes.fts_map(), [&](json::Writer& w, const text::FtsIndex& i) {
                       i.Write(w, id_of);
                     }));
  } else if (emptied && fs::Exists(fs::JoinPath(dir, kFtsFile))) {
    out.emplace_back(kFtsFile, "{}");
  }
  return out;
}

Status WriteFieldIndexFiles(const std::string& dir, const CollectionEngine& engine) {
  // Passes false for `emptied`, so a file whose indexes are all gone is not rewritten here.
  for (const auto& [name, text] : FieldIndexFileTexts(dir, engine, false)) {
    TARN_RETURN_IF_ERROR(WriteAtomic(fs::JoinPath(dir, name), text, true));
  }
  return Status::OK();
}

Result<FieldIndexFiles> LoadFieldIndexFiles(const std::string& dir, CollectionEngine* engine) {
  FieldIndexFiles loaded;
  std::vector<std::pair<std::string, text::InvertedIndexRecord>> inverted;
  TARN_RETURN_IF_ERROR(ReadMapFile<text::InvertedIndexRecord>(
      dir, kInvertedFile, text::ReadInvertedIndexRecord, &inverted, &loaded.inverted_loaded));
  for (auto& [field, record] : inverted) {
    engine->mutable_field_indexes().Put(field, AttachInvertedIndex(*engine, field, record));
  }
  // Frees the inverted records before the full-text file is read, so both kinds are never held at
  // once.
  inverted.clear();
  std::vector<std::pair<std::string, text::FtsIndexRecord>> fts;
  TARN_RETURN_IF_ERROR(ReadMapFile<text::FtsIndexRecord>(dir, kFtsFile, text::ReadFtsIndexRecord,
                                                         &fts, &loaded.fts_loaded));
  for (auto& [field, record] : fts) {
    engine->mutable_field_indexes().Put(field, AttachFtsIndex(*engine, field, record));
  }
  return loaded;
}

// Only kinds whose file was not parsed are rebuilt; indexes attached from a parsed file are kept
// as loaded.
void RebuildFieldIndexes(CollectionEngine* engine, FieldIndexFiles loaded) {
  const std::vector<FieldSchema>& fields = engine->schema().fields;
  if (!loaded.inverted_loaded) {
    for (const FieldSchema& f : fields) {
      // For example, {"built":true,"type":"invert","enable_range_optimization":true} rebuilds with
      // range enabled. A map without that key, or with a non-boolean value there, builds with
      // range disabled.
      if (!f.index_param || !BuiltWithType(*f.index_param, "invert", 10)) continue;
      const json::Value* range = f.index_param->Find("enable_range_optimization");
      const bool range_enabled = range != nullptr && range->is_bool() && range->as_bool();
      engine->mutable_field_indexes().Put(f.name,
                                          BuildInvertedIndex(*engine, f.name, range_enabled));
    }
  }
  if (!loaded.fts_loaded) {
    for (const FieldSchema& f : fields) {
      if (!f.index_param || !BuiltWithType(*f.index_param, "fts", 11)) continue;
      const json::Value* name = f.index_param->Find("tokenizer_name");
      // Falls back to "standard" when "tokenizer_name" is absent or is not a string.
      std::string tokenizer(name != nullptr && name->is_string() ? name->as_string() : "standard");
      engine->mutable_field_indexes().Put(f.name,
                                          BuildFtsIndex(*engine, f.name, std::move(tokenizer)));
    }
  }
}

}  // namespace tarn::storage
