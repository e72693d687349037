// The filter expression language (a boolean language over a document's
// scalar fields and its id) and equality maps. Parsing is iterative-safe:
// nesting deeper than kMaxFilterDepth fails with an "invalid filter: " error
// instead of exhausting the stack. Evaluation never fails.
#ifndef TARN_CORE_FILTER_FILTER_H_
#define TARN_CORE_FILTER_FILTER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"
#include "core/json/value.h"
#include "core/model/types.h"

namespace tarn::query {

constexpr int kMaxFilterDepth = 256;

enum class CompareOp : uint8_t { kEq, kNe, kGt, kGe, kLt, kLe };

// A literal: string, number (f64), boolean or null.
struct Literal {
  enum class Kind : uint8_t { kString, kNumber, kBool, kNull } kind = Kind::kNull;
  std::string str;
  double num = 0;
  bool boolean = false;
};

struct FilterExpr {
  enum class Kind : uint8_t {
    kAnd,
    kOr,
    kNot,
    kCompare,
    kIn,
    kLike,
    kIsNull,
    kContainAll,
    kHasPrefix,
    kHasSuffix
  } kind = Kind::kAnd;
  std::unique_ptr<FilterExpr> left, right;  // and/or: both; not: left
  std::string field;
  CompareOp op = CompareOp::kEq;
  bool negated = false;
  Literal literal;            // compare
  std::vector<Literal> list;  // in, contain all
  std::string text;           // like pattern, prefix, suffix
};

// InvalidArgument "invalid filter: ..." on a syntax error.
Result<std::unique_ptr<FilterExpr>> ParseFilter(std::string_view text);

// True when the text is absent for the binding: empty or only whitespace.
bool IsBlankFilter(std::string_view text);

// What an expression is evaluated against: a document's id and fields,
// from a Doc or from the engine's slot storage.
class FilterTarget {
 public:
  FilterTarget(const Doc& d) : id_(d.id), doc_(&d), view_(nullptr, nullptr, 0, nullptr) {}
  FilterTarget(std::string_view id, FieldsView fields) : id_(id), view_(fields) {}
  FilterTarget(const CollectionEngine& e, Slot s) : FilterTarget(e.id(s), e.fields(s)) {}

  const std::string_view& id() const { return id_; }
  const json::Value* Find(std::string_view name) const {
    return doc_ != nullptr ? doc_->fields.Find(name) : view_.Find(name);
  }
  bool empty() const { return doc_ != nullptr ? doc_->fields.empty() : view_.empty(); }

 private:
  std::string_view id_;
  const Doc* doc_ = nullptr;
  FieldsView view_;
};

bool EvalFilter(const FilterExpr& e, const FilterTarget& doc);
bool LikeMatch(std::string_view pattern, std::string_view text);

// What a query carries after compiling its expression.
class CompiledFilter {
 public:
  // Absent text matches everything; a parse error matches nothing.
  static CompiledFilter Compile(const std::optional<std::string>& text);
  bool Matches(const FilterTarget& doc) const;
  bool is_none() const { return kind_ == Kind::kNone; }

 private:
  enum class Kind : uint8_t { kNone, kInvalid, kExpr } kind_ = Kind::kNone;
  std::shared_ptr<const FilterExpr> expr_;
};

// Every pair must match exactly (same JSON kind, numbers of the same stored
// kind); a document without fields matches no non-empty map.
bool MatchesEqualityMap(const FilterTarget& doc, const NameMap<json::Value>& eq);
// The equality map (when present and non-empty), then the compiled filter.
bool MatchesFilter(const FilterTarget& doc, const NameMap<json::Value>* eq,
                   const CompiledFilter& f);

}  // namespace tarn::query

#endif  // TARN_CORE_FILTER_FILTER_H_
