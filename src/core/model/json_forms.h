// JSON forms of documents, stored vectors and schemas. Writers emit members
// in declaration order; readers ignore unknown keys and report
// "missing field `x`" / "duplicate field `x`" through the Reader, so the
// message carries the line and column.
#ifndef TARN_CORE_MODEL_JSON_FORMS_H_
#define TARN_CORE_MODEL_JSON_FORMS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/model/types.h"

namespace tarn {

void WriteStoredVector(json::Writer& w, const StoredVector& v);
void WriteDoc(json::Writer& w, const Doc& d);
void WriteFieldSchema(json::Writer& w, const FieldSchema& f);
void WriteVectorSchema(json::Writer& w, const VectorSchema& v);
void WriteCollectionSchema(json::Writer& w, const CollectionSchema& s);

// Each returns false with the error recorded in the reader.
bool ReadStoredVector(json::Reader& r, StoredVector* out);
bool ReadDoc(json::Reader& r, Doc* out);
bool ReadDocArray(json::Reader& r, std::vector<Doc>* out);
// The same, handing each document to `take` as soon as it is read, so a
// large file never holds all its documents in this form at once.
bool ReadDocArray(json::Reader& r, const std::function<void(Doc&&)>& take);
bool ParseDocArray(std::string_view text, const std::function<void(Doc&&)>& take,
                   std::string* error);
bool ReadFieldSchema(json::Reader& r, FieldSchema* out);
bool ReadVectorSchema(json::Reader& r, VectorSchema* out);
bool ReadCollectionSchema(json::Reader& r, CollectionSchema* out);

// Whole-text helpers: on failure return false and set *error to the reader's
// message (which ends with the line and column).
bool ParseCollectionSchema(std::string_view text, CollectionSchema* out, std::string* error);
bool ParseDocArray(std::string_view text, std::vector<Doc>* out, std::string* error);

// A vector column's whole index parameter map: the stored map with the
// typed build results (`graph`, `coarse_centroids`, `postings`) in place,
// keys ascending. Null when the column has no map.
json::Value IndexParamJson(const VectorSchema& v);

std::string DocsToPretty(const std::vector<const Doc*>& docs);
std::string SchemaToPretty(const CollectionSchema& s);

// The document with object keys sorted at every level ("fields", "id",
// "score", "vectors"), pretty-printed: the text form Python shows.
std::string DocRepr(const Doc& d);

}  // namespace tarn

#endif  // TARN_CORE_MODEL_JSON_FORMS_H_
