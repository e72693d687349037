// Conversion between Python values and C++ values. Argument converters for
// the binding's entry points: each fills its output or raises the TypeError
// "argument '{name}': {reason}" (other conversion errors, such as
// OverflowError, pass through unchanged). The field-value rule (JSON-like
// Python values <-> json::Value) and the vector rule (sequence -> dense,
// dict -> sparse; stored vectors decoded back for Python).
#ifndef TARN_PYTHON_CONVERT_H_
#define TARN_PYTHON_CONVERT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/model/types.h"
#include "python/pyutil.h"

namespace tarn::py {

struct ModuleState;

// ---- argument errors -------------------------------------------------------

// Reason texts shared by every sequence parameter.
inline constexpr const char kStrAsSequence[] = "Can't extract `str` to `Vec`";

// "'{type of o}' object cannot be converted to '{target}'".
std::string CannotConvert(PyObject* o, const char* target);

// Raises TypeError "argument '{name}': {reason}". Returns nullptr.
PyObject* ArgumentError(const char* name, const std::string& reason);
// Puts "argument '{name}': " before the text of a pending TypeError or
// OverflowError (same class) or UnicodeEncodeError (as a ValueError caused
// by it); any other pending exception is left as it is. Returns nullptr.
PyObject* WrapArgumentError(const char* name);

// ---- argument converters ---------------------------------------------------

// UTF-8 view of a str; nullptr with TypeError when not a str.
const char* Utf8(PyObject* s, Py_ssize_t* len);

// Scalar parameters. StrArg refuses a `path` holding a NUL (ValueError).
bool StrArg(const char* name, PyObject* o, std::string* out);
bool BoolArg(const char* name, PyObject* o, bool* out);      // exactly bool
bool I32Arg(const char* name, PyObject* o, int32_t* out);    // int or __index__
bool U32Arg(const char* name, PyObject* o, uint32_t* out);   // int or __index__
bool U64Arg(const char* name, PyObject* o, uint64_t* out);   // int or __index__
bool DoubleArg(const char* name, PyObject* o, double* out);  // anything float() takes
// DoubleArg for a value kept in a JSON map, which has no NaN or infinity:
// those raise ValueError.
bool FiniteArg(const char* name, PyObject* o, double* out);
// None (or nullptr for an absent argument) gives nullopt.
bool OptU64Arg(const char* name, PyObject* o, std::optional<uint64_t>* out);
bool OptStrArg(const char* name, PyObject* o, std::optional<std::string>* out);

// Sequence parameters: any sequence except str. Items are new references.
bool SequenceArg(const char* name, PyObject* o, std::vector<Ref>* items);
bool StrListArg(const char* name, PyObject* o, std::vector<std::string>* out);
// Copies the core record of every Doc (of the module whose state is given).
bool DocListArg(const ModuleState* state, const char* name, PyObject* o, std::vector<Doc>* out);

// ---- values ----------------------------------------------------------------

constexpr int kMaxValueDepth = 128;

// Field-value rule; raises and returns false on failure.
bool FieldValueFromPy(PyObject* o, json::Value* out, int depth = 0);
PyObject* FieldValueToPy(const json::Value& v);
// Vector rule (sequence -> Dense, dict -> Sparse); buffer-protocol objects of
// float32/float64 are copied in one step.
bool VectorFromPy(PyObject* o, StoredVector* out);
PyObject* VectorToPy(const StoredVector& v);

// Sorts name/value entries by name in byte order; of entries with the same
// name (str subclasses may hash apart yet spell alike) the last one is kept.
template <class T>
void SortKeepLast(std::vector<std::pair<std::string, T>>* items) {
  std::stable_sort(items->begin(), items->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i + 1 < items->size() && (*items)[i].first == (*items)[i + 1].first) continue;
    if (out != i) (*items)[out] = std::move((*items)[i]);
    ++out;
  }
  items->erase(items->begin() + static_cast<std::ptrdiff_t>(out), items->end());
}

}  // namespace tarn::py

#endif  // TARN_PYTHON_CONVERT_H_
