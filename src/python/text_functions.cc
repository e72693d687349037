// The module functions of the word segmenter's dictionary:
// set_default_jieba_dict_dir and get_default_jieba_dict_dir.
#include <mutex>
#include <optional>
#include <string>

#include "core/text/jieba.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tarn::py {
namespace {

// One required parameter with no default, shared by argument parsing and by the generated
// docstring.
const std::initializer_list<Param> kSetDirParams = {{"path"}};

PyObject* tarn_set_default_jieba_dict_dir(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  // The path must be a str (StrArg); on success the function returns None.
  return Guard(module, [&]() -> PyObject* {
    PyObject* a[1];
    if (!ParseArgs("set_default_jieba_dict_dir", kSetDirParams, args, nargs, kwnames, a)) {
      return nullptr;
    }
    std::string path;
    if (!StrArg("path", a[0], &path)) return nullptr;
    Status status = text::SetDefaultJiebaDictDir(path);
    if (!status.ok()) {
      // Every load failure is a ValueError, whatever its kind.
      Ref message = Ref::Steal(Str(status.message()));
      // If the message cannot be converted, that conversion's error is left pending instead, and
      // nullptr is still returned.
      if (message) PyErr_SetObject(PyExc_ValueError, message.get());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* tarn_get_default_jieba_dict_dir(PyObject* module, PyObject*) {
  return Guard(module, [&]() -> PyObject* {
    std::optional<std::string> dir = text::GetDefaultJiebaDictDir();
    // An empty optional means no directory has been set, which Python sees as None.
    if (!dir) Py_RETURN_NONE;
    return Str(*dir);
  });
}

// Converts through a plain function pointer type so that a fastcall function fits the PyCFunction
// field; the METH_FASTCALL | METH_KEYWORDS flags tell Python which signature to call it with.
template <class F>
PyCFunction Fn(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef text_functions[] = {
    {"set_default_jieba_dict_dir", Fn(tarn_set_default_jieba_dict_dir),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"get_default_jieba_dict_dir", tarn_get_default_jieba_dict_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Writes into the shared static table; AddTextFunctions runs it only once per process.
void SetFunctionDocs() {
  text_functions[0].ml_doc = FunctionDoc(
      "set_default_jieba_dict_dir", kSetDirParams,
      "Loads the word-frequency dictionary `dict.txt` from the directory `path` and makes "
      "it the dictionary of the \"jieba\" tokenizers for the rest of the process, in place "
      "of the built-in one. Each line holds a word, its frequency and an optional "
      "part-of-speech tag, separated by white space. Raises ValueError when the file "
      "cannot be read or a frequency is not an unsigned integer; the dictionary in use "
      "then stays. Call it before any text is segmented: documents already indexed keep "
      "their tokens.");
  text_functions[1].ml_doc = FunctionDoc(
      "get_default_jieba_dict_dir", {},
      "Returns the directory given to the last successful set_default_jieba_dict_dir(), "
      "or None while the built-in dictionary is in use.");
}

}  // namespace

// Binds each function in the table to this module, with the module's name as its __module__, and
// stops at the first failure with its error pending.
bool AddTextFunctions(PyObject* module) {
  static std::once_flag signed_once;
  std::call_once(signed_once, SetFunctionDocs);
  Ref module_name = Ref::Steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* def = text_functions; def->ml_name != nullptr; ++def) {
    Ref fn = Ref::Steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn || !AddToModule(module, def->ml_name, fn.get())) return false;
  }
  return true;
}

}  // namespace tarn::py
