// Argument conversion for binding entry points: each converter either fills
// its output or raises the TypeError "argument '{name}': {reason}" (other
// conversion errors such as OverflowError pass through unchanged), and the
// docstrings whose first line is the text signature built from the same
// Param table that ParseArgs uses.
#ifndef TARN_PYTHON_ARGS_H_
#define TARN_PYTHON_ARGS_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/model/types.h"
#include "python/pyutil.h"

namespace tarn::py {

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

// Docstrings starting with a text signature ("name($module, a, b=1)\n--\n\n",
// "name($self, *, c=None)\n--\n\n", or "Name(a, b=1)\n--\n\n" for a class).
// The returned text lives for the rest of the process; equal texts are kept
// once. Safe to call from any thread.
const char* FunctionDoc(const char* name, std::initializer_list<Param> params, const char* body);
const char* MethodDoc(const char* name, std::initializer_list<Param> params, const char* body);
const char* ClassDoc(const char* name, std::initializer_list<Param> params, const char* body);

// Scalar parameters. StrArg refuses a `path` holding a NUL (ValueError).
bool StrArg(const char* name, PyObject* o, std::string* out);
bool BoolArg(const char* name, PyObject* o, bool* out);     // exactly bool
bool I32Arg(const char* name, PyObject* o, int32_t* out);   // int or __index__
bool U64Arg(const char* name, PyObject* o, uint64_t* out);  // int or __index__
// None (or nullptr for an absent argument) gives nullopt.
bool OptU64Arg(const char* name, PyObject* o, std::optional<uint64_t>* out);

// Sequence parameters: any sequence except str. Items are new references.
bool SequenceArg(const char* name, PyObject* o, std::vector<Ref>* items);
bool StrListArg(const char* name, PyObject* o, std::vector<std::string>* out);
// Copies the core record of every Doc (of the module whose state is given).
bool DocListArg(const ModuleState* state, const char* name, PyObject* o, std::vector<Doc>* out);

}  // namespace tarn::py

#endif  // TARN_PYTHON_ARGS_H_
