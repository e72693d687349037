#include "core/engine/collection_engine.h"

#include <cmath>
#include <unordered_set>

namespace tarn {
namespace {

bool AllFinite(const StoredVector& v) {
  if (const auto* dense = std::get_if<DenseF32>(&v)) {
    for (float f : *dense) {
      if (!std::isfinite(f)) return false;
    }
  } else if (const auto* sparse = std::get_if<SparseVector>(&v)) {
    for (const auto& [k, w] : *sparse) {
      if (!std::isfinite(w)) return false;
    }
  } else if (const auto* q8 = std::get_if<DenseInt8>(&v)) {
    return std::isfinite(q8->scale);
  } else if (const auto* q4 = std::get_if<DenseInt4>(&v)) {
    return std::isfinite(q4->scale);
  }
  return true;
}

}  // namespace

CollectionEngine::CollectionEngine(CollectionSchema schema) : schema_(std::move(schema)) {}

CollectionEngine::CollectionEngine(CollectionSchema schema, std::vector<Doc> docs)
    : schema_(std::move(schema)) {
  docs_.reserve(docs.size());
  by_id_.Reserve(docs.size());
  for (auto& d : docs) Append(std::move(d));
}

const Doc* CollectionEngine::Find(std::string_view id) const { return by_id_.Find(id); }

std::optional<Doc> CollectionEngine::Get(std::string_view id) const {
  const Doc* d = Find(id);
  if (d == nullptr) return std::nullopt;
  return *d;
}

std::vector<Doc> CollectionEngine::Fetch(const std::vector<std::string>& ids,
                                         const std::vector<std::string>* output_fields,
                                         bool include_vector) const {
  std::vector<Doc> out;
  std::unordered_set<std::string_view> done;
  for (const auto& id : ids) {
    const Doc* d = Find(id);
    if (d == nullptr || !done.insert(id).second) continue;
    Doc copy;
    copy.id = d->id;
    copy.score = d->score;
    if (include_vector) copy.vectors = d->vectors;
    if (output_fields == nullptr) {
      copy.fields = d->fields;
    } else {
      for (const auto& name : *output_fields) {
        if (const json::Value* v = d->fields.Find(name)) copy.fields.Set(name, *v);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

Status CollectionEngine::CheckDocuments(const std::vector<Doc>& docs) const {
  for (const auto& vs : schema_.vectors) {
    if (vs.dimension == 0) continue;
    for (const auto& d : docs) {
      const StoredVector* v = d.vectors.Find(vs.name);
      if (v == nullptr) continue;
      const auto* dense = std::get_if<DenseF32>(v);
      if (dense != nullptr && dense->size() != vs.dimension) {
        return Status::InvalidArgument("vector dimension mismatch for doc '" + d.id +
                                       "' field '" + vs.name + "': expected " +
                                       std::to_string(vs.dimension) + ", got " +
                                       std::to_string(dense->size()));
      }
    }
  }
  // NaN and infinity have no JSON form: logged, they would make the log
  // unreadable, so they are refused before anything is written.
  for (const auto& d : docs) {
    if (d.score && !std::isfinite(*d.score)) {
      return Status::InvalidArgument("score of doc '" + d.id + "' must be finite");
    }
    for (const auto& [name, v] : d.vectors) {
      if (!AllFinite(v)) {
        return Status::InvalidArgument("vector '" + name + "' of doc '" + d.id +
                                       "' has a NaN or infinite component");
      }
    }
  }
  return Status::OK();
}

void CollectionEngine::Compact(Doc& doc) {
  doc.fields.ShrinkToFit();
  doc.vectors.ShrinkToFit();
  for (auto& entry : doc.vectors.items()) {
    if (auto* dense = std::get_if<DenseF32>(&entry.second)) {
      if (dense->capacity() != dense->size()) dense->shrink_to_fit();
    }
  }
}

void CollectionEngine::Append(Doc doc) {
  Compact(doc);
  auto owned = std::make_unique<Doc>(std::move(doc));
  if (const Doc* first = by_id_.Find(owned->id)) {
    // An existing id keeps its first document in the index.
    std::vector<const Doc*>& same = repeated_[owned->id];
    if (same.empty()) same.push_back(first);
    same.push_back(owned.get());
  } else {
    by_id_.InsertIfAbsent(owned.get());
  }
  docs_.push_back(std::move(owned));
}

void CollectionEngine::Insert(std::vector<Doc> docs) {
  if (read_only) return;
  docs_.reserve(docs_.size() + docs.size());
  for (auto& d : docs) Append(std::move(d));
}

void CollectionEngine::UpsertOne(Doc doc) {
  Doc* target = by_id_.Find(doc.id);
  if (target == nullptr) {
    Append(std::move(doc));
    return;
  }
  // Same id, same slot: the index needs no change.
  Compact(doc);
  *target = std::move(doc);
}

void CollectionEngine::Upsert(std::vector<Doc> docs) {
  if (read_only) return;
  for (auto& d : docs) UpsertOne(std::move(d));
}

void CollectionEngine::Update(std::vector<Doc> docs) {
  if (read_only) return;
  for (auto& partial : docs) {
    Doc* target = by_id_.Find(partial.id);
    if (target == nullptr) continue;
    if (partial.score) target->score = partial.score;
    for (auto& [name, v] : partial.fields.items()) target->fields.Set(name, std::move(v));
    for (auto& [name, v] : partial.vectors.items()) target->vectors.Set(name, std::move(v));
    Compact(*target);
  }
}

void CollectionEngine::Delete(const std::vector<std::string>& ids) {
  if (read_only || ids.empty()) return;
  std::unordered_set<std::string_view> doomed;
  for (const auto& id : ids) {
    if (by_id_.Find(id) != nullptr) doomed.insert(id);
  }
  if (doomed.empty()) return;
  // Erase index entries first: probing reads the ids of documents freed below.
  for (auto id : doomed) {
    by_id_.Erase(id);
    if (!repeated_.empty()) {
      auto it = repeated_.find(id);
      if (it != repeated_.end()) repeated_.erase(it);
    }
  }
  size_t keep = 0;
  for (size_t i = 0; i < docs_.size(); ++i) {
    if (doomed.count(docs_[i]->id)) continue;
    if (keep != i) docs_[keep] = std::move(docs_[i]);
    ++keep;
  }
  docs_.resize(keep);
}

}  // namespace tarn
