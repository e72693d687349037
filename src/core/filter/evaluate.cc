// Evaluation of a parsed filter against a document, compiled filters and
// equality maps.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/filter/filter.h"

namespace tarn::query {

namespace {

// A field reference resolved against a document: the stored value, the id
// (which is not a JSON value in the document), or missing.
struct Operand {
  // Resolve sets at most one of these two pointers; both null means the named field is not in the
  // document.
  const json::Value* value = nullptr;
  const std::string_view* id = nullptr;

  bool missing() const { return value == nullptr && id == nullptr; }
  // Callers must check missing() first, because for an absent field this reads through a null
  // value pointer.
  bool is_string() const { return id != nullptr || value->is_string(); }
  std::string_view str() const { return id != nullptr ? *id : value->as_string(); }
};

Operand Resolve(const std::string& field, const FilterTarget& doc) {
  Operand o;
  // The name "id" always means the document id and never a stored field of that name, so it is
  // never missing and is always a string.
  if (field == "id") {
    o.id = &doc.id();
  } else {
    o.value = doc.Find(field);
  }
  return o;
}

// The equality of `==`, for a present operand. Integers compare as doubles.
bool LiteralEquals(const Literal& lit, const Operand& o) {
  // The id is a string, so only a string literal with the same bytes equals it; numbers, booleans
  // and null never do.
  if (o.id != nullptr) return lit.kind == Literal::Kind::kString && lit.str == *o.id;
  const json::Value& v = *o.value;
  switch (lit.kind) {
    case Literal::Kind::kNumber:
      // Exact double equality: 0 and -0 are equal, and a NaN on either side never matches.
      return v.is_number() && v.number() == lit.num;
    case Literal::Kind::kString:
      return v.is_string() && v.as_string() == lit.str;
    case Literal::Kind::kBool:
      return v.is_bool() && v.as_bool() == lit.boolean;
    case Literal::Kind::kNull:
      return v.is_null();
  }
  return false;
}

// Gt/Ge/Lt/Le: numbers with numbers (NaN compares false), strings with
// strings by bytes; every other pairing is false.
bool Ordered(CompareOp op, const Literal& lit, const Operand& o) {
  int cmp;
  // The id is never numeric, so a number literal against the id falls to the final branch and
  // yields false.
  if (lit.kind == Literal::Kind::kNumber && o.id == nullptr && o.value->is_number()) {
    const double a = o.value->number(), b = lit.num;
    if (std::isnan(a) || std::isnan(b)) return false;
    cmp = a < b ? -1 : a > b ? 1 : 0;
  } else if (lit.kind == Literal::Kind::kString && o.is_string()) {
    cmp = o.str().compare(lit.str);  // char_traits<char> compares as unsigned bytes
  } else {
    return false;
  }
  switch (op) {
    case CompareOp::kGt:
      return cmp > 0;
    case CompareOp::kGe:
      return cmp >= 0;
    case CompareOp::kLt:
      return cmp < 0;
    case CompareOp::kLe:
      return cmp <= 0;
    default:
      return false;
  }
}

bool EvalCompare(const FilterExpr& e, const Operand& o) {
  // A missing field fails every comparison, != included, so `a != 1` does not select documents
  // that lack a.
  if (o.missing()) return false;
  switch (e.op) {
    case CompareOp::kEq:
      return LiteralEquals(e.literal, o);
    case CompareOp::kNe:
      return !LiteralEquals(e.literal, o);
    default:
      return Ordered(e.op, e.literal, o);
  }
}

bool InList(const std::vector<Literal>& list, const Operand& o) {
  // An array or object value never matches an in-list.
  if (o.id == nullptr && (o.value->is_array() || o.value->is_object())) return false;
  return std::any_of(list.begin(), list.end(),
                     [&o](const Literal& lit) { return LiteralEquals(lit, o); });
}

// Each literal must equal at least one element, so element order and repeats do not matter and an
// empty list matches any array. Example: [1, 2] against [2, 3, 1] is true, against [1, 3] false.
bool ContainsAll(const std::vector<Literal>& list, const json::Array& items) {
  for (const Literal& lit : list) {
    bool found = std::any_of(items.begin(), items.end(), [&lit](const json::Value& item) {
      return LiteralEquals(lit, Operand{&item, nullptr});
    });
    if (!found) return false;
  }
  return true;
}

bool EvalLeaf(const FilterExpr& e, const FilterTarget& doc) {
  const Operand o = Resolve(e.field, doc);
  if (e.kind == FilterExpr::Kind::kCompare) return EvalCompare(e, o);
  if (e.kind == FilterExpr::Kind::kIsNull) {
    // is_null holds for a missing field and for a stored null, and never for the id; `not is_null`
    // flips the result.
    return (o.missing() || (o.value != nullptr && o.value->is_null())) != e.negated;
  }
  // For the remaining operators a missing field is a non-match that negation turns true: `a not in
  // [1]` selects documents without a.
  if (o.missing()) return e.negated;
  bool match = false;
  switch (e.kind) {
    case FilterExpr::Kind::kIn:
      match = InList(e.list, o);
      break;
    case FilterExpr::Kind::kLike:
      match = o.is_string() && LikeMatch(e.text, o.str());
      break;
    case FilterExpr::Kind::kContainAll:
      match = o.id == nullptr && o.value->is_array() && ContainsAll(e.list, o.value->as_array());
      break;
    case FilterExpr::Kind::kHasPrefix:
      // substr stops at the end of the value, so a value shorter than the prefix compares unequal,
      // and an empty prefix matches every string.
      match = o.is_string() && o.str().substr(0, e.text.size()) == e.text;
      break;
    case FilterExpr::Kind::kHasSuffix:
      // The size check keeps the subtraction below from wrapping around.
      match = o.is_string() && o.str().size() >= e.text.size() &&
              o.str().substr(o.str().size() - e.text.size()) == e.text;
      break;
    default:
      break;
  }
  return match != e.negated;
}

}  // namespace

// and/or short-circuit from left to right; every other kind is a leaf.
bool EvalFilter(const FilterExpr& e, const FilterTarget& doc) {
  switch (e.kind) {
    case FilterExpr::Kind::kAnd:
      return EvalFilter(*e.left, doc) && EvalFilter(*e.right, doc);
    case FilterExpr::Kind::kOr:
      return EvalFilter(*e.left, doc) || EvalFilter(*e.right, doc);
    case FilterExpr::Kind::kNot:
      return !EvalFilter(*e.left, doc);
    default:
      return EvalLeaf(e, doc);
  }
}

// No text means no filter, which matches everything. Text that fails to parse gives an invalid
// filter that matches nothing, and the parse error is dropped. Copies of a CompiledFilter share
// one tree through the shared_ptr.
CompiledFilter CompiledFilter::Compile(const std::optional<std::string>& text) {
  CompiledFilter f;
  if (!text.has_value()) return f;
  auto parsed = ParseFilter(*text);
  if (!parsed.ok()) {
    f.kind_ = Kind::kInvalid;
    return f;
  }
  f.kind_ = Kind::kExpr;
  f.expr_ = std::shared_ptr<const FilterExpr>(std::move(parsed).value());
  return f;
}

bool CompiledFilter::Matches(const FilterTarget& doc) const {
  switch (kind_) {
    case Kind::kNone:
      return true;
    case Kind::kInvalid:
      return false;
    case Kind::kExpr:
      return EvalFilter(*expr_, doc);
  }
  return false;
}

bool MatchesEqualityMap(const FilterTarget& doc, const NameMap<json::Value>& eq) {
  // An empty map matches any document, even an empty one; a non-empty map never matches an empty
  // document.
  if (eq.empty()) return true;
  if (doc.empty()) return false;
  for (const auto& [name, want] : eq) {
    const json::Value* have = doc.Find(name);
    // Value equality keeps number kinds apart (5 != 5.0); both sides are
    // canonical, so objects compare member by member in key order.
    if (have == nullptr || !(*have == want)) return false;
  }
  return true;
}

bool MatchesFilter(const FilterTarget& doc, const NameMap<json::Value>* eq,
                   const CompiledFilter& f) {
  // A null map adds no constraint. The equality map is checked before the compiled filter runs.
  if (eq != nullptr && !MatchesEqualityMap(doc, *eq)) return false;
  return f.Matches(doc);
}

}  // namespace tarn::query
