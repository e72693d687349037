// Docstrings whose first line is the text signature, built from the same
// parameter tables as the argument parser, and kept for the process.
#include "python/docs.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tarn::py {
namespace {

// The signed docstrings, each kept once for the rest of the process (the
// method tables and types point into them). Module execution in several
// interpreters at once may add to it, so it has a lock of its own; equal
// texts share one entry, so executing the module again adds nothing.
struct DocStore {
  std::mutex mu;
  std::unordered_set<std::string> texts;  // node-based: c_str() stays put
};

const char* KeepDoc(std::string text) {
  static auto* store = new DocStore();  // lives as long as the methods
  std::lock_guard<std::mutex> lock(store->mu);
  return store->texts.insert(std::move(text)).first->c_str();
}

const char* BuildDoc(const char* name, const char* self, std::initializer_list<Param> params,
                     const char* body) {
  std::string s = name;
  s += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) s += ", ";
    first = false;
  };
  if (self != nullptr) {
    sep();
    s += self;
  }
  bool star = false;
  for (const Param& p : params) {
    if (p.kw_only && !star) {
      sep();
      s += '*';
      star = true;
    }
    sep();
    s += p.name;
    if (p.def != nullptr) {
      s += '=';
      s += p.def;
    }
  }
  s += ")\n--\n\n";
  s += body;
  return KeepDoc(std::move(s));
}

}  // namespace

const char* FunctionDoc(const char* name, std::initializer_list<Param> params, const char* body) {
  return BuildDoc(name, "$module", params, body);
}
const char* MethodDoc(const char* name, std::initializer_list<Param> params, const char* body) {
  return BuildDoc(name, "$self", params, body);
}
const char* ClassDoc(const char* name, std::initializer_list<Param> params, const char* body) {
  return BuildDoc(name, nullptr, params, body);
}

namespace {

bool Signed(const char* doc, const char* name) {
  size_t n = std::strlen(name);
  return doc != nullptr && std::strncmp(doc, name, n) == 0 && doc[n] == '(';
}

}  // namespace

void SignClass(PyType_Spec* spec, const char* name, std::initializer_list<Param> params) {
  for (PyType_Slot* slot = spec->slots; slot->slot != 0; ++slot) {
    if (slot->slot != Py_tp_doc || Signed(static_cast<const char*>(slot->pfunc), name)) continue;
    slot->pfunc = const_cast<char*>(ClassDoc(name, params, static_cast<const char*>(slot->pfunc)));
  }
}

void SignMethods(PyMethodDef* methods, std::initializer_list<Param> params) {
  for (PyMethodDef* m = methods; m->ml_name != nullptr; ++m) {
    if (Signed(m->ml_doc, m->ml_name)) continue;
    bool takes_args = (m->ml_flags & METH_NOARGS) == 0;
    m->ml_doc = MethodDoc(m->ml_name, takes_args ? params : std::initializer_list<Param>{},
                          m->ml_doc != nullptr ? m->ml_doc : "");
  }
}

}  // namespace tarn::py
