// Rerankers: the ReRanker base that user code may subclass, the two built-in
// fusions (whose query-time work runs in the engine) with their standalone
// rerank methods, and the callback reranker.
//
// The standalone methods order fused scores totally: equal scores by id, and
// a NaN (which a user-supplied score or weight can produce) below every
// number, so no input can make the sort misbehave.
#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/numeric.h"
#include "core/query/fusion.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/query_values.h"

namespace tarn::py {
namespace {

// Registers a ReRanker base type and three subclasses, and classifies reranker objects for
// callers. The RRF and weighted classes store only their settings. Their rerank methods parse a
// list of Doc lists into a RerankCall and feed every Doc with its contribution into a Fusion,
// which sums contributions per id and returns the top topn as new Docs. CallbackReRanker instead
// hands fresh copies of the lists, with fields and topn, to a stored Python callable.
// AddRerankerTypes creates the base before the subclasses, whose specs name it as Py_tp_base.
const std::initializer_list<Param> kRrfParams = {{"rank_constant", "60"}};
const std::initializer_list<Param> kWeightedParams = {{"weights"}};
const std::initializer_list<Param> kCallbackParams = {{"callback"}};
const std::initializer_list<Param> kRerankParams = {
    {"query_results"}, {"topn", "10"}, {"fields", "None", true}};

// A uint32, so rank_constant can be neither negative nor fractional.
struct RrfObject {
  PyObject_HEAD uint32_t rank_constant;
};

// Placement-constructed by weighted_new and destroyed by weighted_dealloc, because tp_alloc leaves
// no vector object in the memory.
struct WeightedObject {
  PyObject_HEAD std::vector<double> weights;
};

// A strong reference that traverse and clear expose to the garbage collector, so a cycle through
// the callback can be collected.
struct CallbackObject {
  PyObject_HEAD PyObject* callback;
};

// ---- ReRanker --------------------------------------------------------------

PyObject* reranker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The plain ReRanker accepts no arguments; a user subclass that inherits this constructor skips
  // the check, and its instance has no fields beyond the object header.
  return Guard(type, [&]() -> PyObject* {
    const ModuleState* state = StateOfType(type);
    if (state == nullptr) return nullptr;
    // A user subclass takes its own constructor arguments in __init__.
    if (type == state->ReRanker && !ParseTupleArgs("ReRanker", {}, args, kwargs, nullptr)) {
      return nullptr;
    }
    return type->tp_alloc(type, 0);
  });
}

void reranker_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- standalone fusion -----------------------------------------------------

// query_results: a sequence of sequences of Doc; the Docs stay borrowed from
// `lists`, which holds the inner sequences' items.
bool ResultListsArg(const ModuleState* state, PyObject* o, std::vector<std::vector<Ref>>* lists) {
  // Every inner item must be a Doc of this module, and the first other item raises an argument
  // error, so the fusion code can dereference PyDocRecord without checking; the Refs in lists keep
  // the Docs alive for the whole call.
  std::vector<Ref> outer;
  if (!SequenceArg("query_results", o, &outer)) return false;
  lists->resize(outer.size());
  for (size_t i = 0; i < outer.size(); ++i) {
    if (!SequenceArg("query_results", outer[i].get(), &(*lists)[i])) return false;
    for (const Ref& item : (*lists)[i]) {
      if (PyDocRecord(state, item.get()) == nullptr) {
        return ArgumentError("query_results", CannotConvert(item.get(), "Doc")), false;
      }
    }
  }
  return true;
}

struct FusedEntry {
  std::string id;
  double score = 0;
  // Points into a Doc owned by a Python object that RerankCall::lists keeps alive, so a Fusion
  // must not outlive its call.
  const Doc* doc = nullptr;  // the first Doc seen for the id
};

// Higher score first, NaN after every number, equal scores by id in byte order.
bool RanksBefore(const FusedEntry& a, const FusedEntry& b) {
  // ScoreBefore decides the order; when neither score comes first, e.g. two scores of 0.5, the ids
  // settle it, so the result does not depend on input order.
  if (ScoreBefore(a.score, b.score)) return true;
  if (ScoreBefore(b.score, a.score)) return false;
  return a.id < b.id;
}

class Fusion {
 public:
  // The first Doc seen for an id supplies the returned document, and later ones only add to its
  // score; e.g. id 'a' with contributions 0.2 and 0.3 from two lists ends at 0.5 with the first
  // list's Doc.
  void Add(const Doc& doc, double contribution) {
    auto [it, fresh] = index_.try_emplace(doc.id, entries_.size());
    if (fresh) entries_.push_back({doc.id, 0.0, &doc});
    entries_[it->second].score += contribution;
  }

  // The first `topn` fused documents as new Docs carrying the fused score.
  PyObject* Result(const ModuleState* state, uint64_t topn) {
    // After the sort the positions stored in index_ no longer match, so Add must not be called
    // after Result.
    std::sort(entries_.begin(), entries_.end(), RanksBefore);
    // A topn above the number of distinct ids returns them all; a topn of 0 gives an empty list.
    size_t n = static_cast<size_t>(std::min<uint64_t>(topn, entries_.size()));
    Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
      // Each result copies the stored Doc and replaces only its score, so the caller's Docs stay
      // unchanged.
      Doc copy = *entries_[i].doc;
      copy.score = entries_[i].score;
      PyObject* doc = NewPyDoc(state, std::move(copy));
      if (doc == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), doc);
    }
    return list.release();
  }

 private:
  std::vector<FusedEntry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// One call of rerank: the module state of the reranker and its arguments.
struct RerankCall {
  const ModuleState* state = nullptr;
  std::vector<std::vector<Ref>> lists;
  uint64_t topn = 10;
  PyObject* fields = Py_None;  // borrowed from the call
};

// Parses rerank's arguments; false with the exception set.
bool ParseRerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 RerankCall* call) {
  // The state comes from the instance, so the Doc checks and the new Docs use this module's types.
  call->state = StateOf(self);
  if (call->state == nullptr) return false;
  PyObject* a[3];
  // ParseArgs leaves an omitted optional argument null, which is how topn and fields keep their
  // defaults.
  if (!ParseArgs("rerank", kRerankParams, args, nargs, kwnames, a)) return false;
  if (!ResultListsArg(call->state, a[0], &call->lists)) return false;
  if (a[1] != nullptr && !U64Arg("topn", a[1], &call->topn)) return false;
  if (a[2] != nullptr) call->fields = a[2];
  return true;
}

// A Doc without a score counts as 0.0 in the weighted fusion.
double ScoreOf(const Doc& d) { return d.score.value_or(0.0); }

// Parses the call, lets `add` feed the result lists into one fusion, and
// returns the fusion's first topn.
template <class AddLists>
PyObject* FusedRerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      AddLists add) {
  return Guard(self, [&]() -> PyObject* {
    RerankCall call;
    if (!ParseRerank(self, args, nargs, kwnames, &call)) return nullptr;
    Fusion fusion;
    add(call, &fusion);
    return fusion.Result(call.state, call.topn);
  });
}

PyObject* rrf_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // k is read before Guard and widened to double; a document at position n of a list gets
  // RrfContribution(n, k) from that list, and n restarts at 0 for each list, so a document found
  // in several lists sums one term per list.
  const double k = reinterpret_cast<RrfObject*>(self)->rank_constant;
  return FusedRerank(self, args, nargs, kwnames, [k](const RerankCall& call, Fusion* fusion) {
    for (const auto& list : call.lists) {
      for (size_t n = 0; n < list.size(); ++n) {
        fusion->Add(*PyDocRecord(call.state, list[n].get()), query::RrfContribution(n, k));
      }
    }
  });
}

PyObject* weighted_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  const std::vector<double>& weights = reinterpret_cast<WeightedObject*>(self)->weights;
  return FusedRerank(self, args, nargs, kwnames,
                     [&weights](const RerankCall& call, Fusion* fusion) {
                       // List i uses weights[i], and lists beyond the given weights use 1.0, so
                       // weights [0.5] over three lists gives 0.5, 1.0, 1.0; the range must see
                       // all of a list's scores before OrOne converts any of them.
                       for (size_t i = 0; i < call.lists.size(); ++i) {
                         const double w = i < weights.size() ? weights[i] : 1.0;
                         query::MinMaxRange range;
                         for (const Ref& item : call.lists[i]) {
                           range.Add(ScoreOf(*PyDocRecord(call.state, item.get())));
                         }
                         for (const Ref& item : call.lists[i]) {
                           const Doc& doc = *PyDocRecord(call.state, item.get());
                           fusion->Add(doc, range.OrOne(ScoreOf(doc)) * w);
                         }
                       }
                     });
}

PyObject* callback_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    RerankCall call;
    if (!ParseRerank(self, args, nargs, kwnames, &call)) return nullptr;
    const std::vector<std::vector<Ref>>& lists = call.lists;
    // The inputs may be tuples or other sequences, so they are passed as new lists of the same Doc
    // objects and the callback cannot alter the caller's containers.
    Ref outer = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
    if (!outer) return nullptr;
    for (size_t i = 0; i < lists.size(); ++i) {
      PyObject* inner = PyList_New(static_cast<Py_ssize_t>(lists[i].size()));
      if (inner == nullptr) return nullptr;
      // Each inner list goes into outer as soon as it exists, so the Ref on outer frees it if a
      // later step fails.
      PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner);
      for (size_t j = 0; j < lists[i].size(); ++j) {
        PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(j), Py_NewRef(lists[i][j].get()));
      }
    }
    Ref n = Ref::Steal(PyLong_FromUnsignedLongLong(call.topn));
    if (!n) return nullptr;
    PyObject* callback = reinterpret_cast<CallbackObject*>(self)->callback;
    // The callback's result is returned as it is, and an exception it raises propagates.
    return PyObject_CallFunctionObjArgs(callback, outer.get(), call.fields, n.get(), nullptr);
  });
}

// ---- RrfReRanker -----------------------------------------------------------

PyObject* rrf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[1];
    if (!ParseTupleArgs("RrfReRanker", kRrfParams, args, kwargs, a)) return nullptr;
    uint32_t k = 60;
    // Defaults to 60; a value U32Arg refuses means no object is allocated.
    if (a[0] != nullptr && !U32Arg("rank_constant", a[0], &k)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<RrfObject*>(self)->rank_constant = k;
    return self;
  });
}

PyObject* rrf_get_rank_constant(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<RrfObject*>(self)->rank_constant);
}

// ---- WeightedReRanker ------------------------------------------------------

PyObject* weighted_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[1];
    if (!ParseTupleArgs("WeightedReRanker", kWeightedParams, args, kwargs, a)) return nullptr;
    std::vector<Ref> items;
    if (!SequenceArg("weights", a[0], &items)) return nullptr;
    std::vector<double> weights(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // Every item goes through DoubleArg; the sequence may be empty, and then every list weighs
      // 1.0.
      if (!DoubleArg("weights", items[i].get(), &weights[i])) return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<WeightedObject*>(self)->weights) std::vector<double>(std::move(weights));
    return self;
  });
}

void weighted_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<WeightedObject*>(self)->weights.~vector();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* weighted_get_weights(PyObject* self, void*) {
  return Guard(self, [&]() -> PyObject* {
    const std::vector<double>& w = reinterpret_cast<WeightedObject*>(self)->weights;
    Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(w.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < w.size(); ++i) {
      PyObject* f = PyFloat_FromDouble(w[i]);
      if (f == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    return list.release();
  });
}

// ---- CallbackReRanker ------------------------------------------------------

PyObject* callback_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[1];
    if (!ParseTupleArgs("CallbackReRanker", kCallbackParams, args, kwargs, a)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<CallbackObject*>(self)->callback = Py_NewRef(a[0]);
    return self;
  });
}

int callback_traverse(PyObject* self, visitproc visit, void* arg) {
  // The type is visited too, because each instance of a heap type holds a reference to it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<CallbackObject*>(self)->callback);
  return 0;
}

int callback_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<CallbackObject*>(self)->callback);
  return 0;
}

void callback_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking first keeps the collector from visiting the object while its callback reference is
  // being dropped.
  PyObject_GC_UnTrack(self);
  callback_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- tables ----------------------------------------------------------------

template <class F>
PyCFunction Fn(F f) {
  // Casting through void(*)() turns a fast-call function into a PyCFunction; kFastKw in the method
  // table tells Python its real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef rrf_methods[] = {
    {"rerank", Fn(rrf_rerank), kFastKw,
     "Fuses result lists by reciprocal rank: each document gets the sum of "
     "1 / (position + rank_constant + 1) over the lists; the top `topn` are returned, "
     "equal scores ordered by id. `fields` is ignored."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef weighted_methods[] = {
    {"rerank", Fn(weighted_rerank), kFastKw,
     "Fuses result lists by weighted sum of min-max normalized scores (a list whose "
     "scores are all equal normalizes to 1.0); the top `topn` are returned, equal "
     "scores ordered by id. `fields` is ignored."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef callback_methods[] = {
    {"rerank", Fn(callback_rerank), kFastKw,
     "Calls the callback with (query_results, fields, topn) and returns its result."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef rrf_getset[] = {
    {"rank_constant", rrf_get_rank_constant, nullptr, "The constant k of 1 / (rank + k + 1).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef weighted_getset[] = {
    {"weights", weighted_get_weights, nullptr,
     "Weight of each sub-query, in query order (missing ones count 1.0).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_TPFLAGS_BASETYPE lets user code subclass every reranker type, including the built-in ones.
constexpr unsigned long kFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;

PyTypeObject* AddSubclass(PyObject* module, PyTypeObject* base, const char* name,
                          const char* qualified, std::initializer_list<Param> params,
                          const char* doc, int basicsize, unsigned long extra_flags,
                          std::vector<PyType_Slot> slots) {
  // The doc and base slots go first and the terminator last, so callers list only their own slots;
  // the vector stays alive until AddHeapType returns.
  slots.insert(slots.begin(), {{Py_tp_doc, const_cast<char*>(doc)}, {Py_tp_base, base}});
  slots.push_back({0, nullptr});
  PyType_Spec spec = {qualified, basicsize, 0, static_cast<unsigned int>(kFlags | extra_flags),
                      slots.data()};
  SignClass(&spec, name, params);
  return AddHeapType(module, &spec, name);
}

}  // namespace

bool AddRerankerTypes(PyObject* module) {
  static std::once_flag signed_once;
  // Signing edits the static method tables that all module instances share, so it runs once per
  // process, while the types are built for each module.
  std::call_once(signed_once, [] {
    SignMethods(rrf_methods, kRerankParams);
    SignMethods(weighted_methods, kRerankParams);
    SignMethods(callback_methods, kRerankParams);
  });
  ModuleState* state = GetModuleState(module);
  PyType_Slot base_slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "Abstract base so user code can `isinstance`-check and subclass rerankers.")},
      {Py_tp_new, reinterpret_cast<void*>(reranker_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(reranker_dealloc)},
      {0, nullptr},
  };
  // basicsize sizeof(PyObject): the base adds no fields of its own.
  PyType_Spec base_spec = {"tarn_native.ReRanker", sizeof(PyObject), 0,
                           static_cast<unsigned int>(kFlags), base_slots};
  SignClass(&base_spec, "ReRanker", {});
  state->ReRanker = AddHeapType(module, &base_spec, "ReRanker");
  // Each subclass names the base as Py_tp_base, so the base must exist first; any failure returns
  // at once and leaves the later types unregistered.
  if (state->ReRanker == nullptr) return false;

  state->RrfReRanker =
      AddSubclass(module, state->ReRanker, "RrfReRanker", "tarn_native.RrfReRanker", kRrfParams,
                  "Reciprocal Rank Fusion reranker.", sizeof(RrfObject), 0,
                  {{Py_tp_new, reinterpret_cast<void*>(rrf_new)},
                   {Py_tp_dealloc, reinterpret_cast<void*>(reranker_dealloc)},
                   {Py_tp_methods, rrf_methods},
                   {Py_tp_getset, rrf_getset}});
  if (state->RrfReRanker == nullptr) return false;
  state->WeightedReRanker = AddSubclass(
      module, state->ReRanker, "WeightedReRanker", "tarn_native.WeightedReRanker", kWeightedParams,
      "Weighted-sum reranker over per-sub-query min-max normalized scores.", sizeof(WeightedObject),
      0,
      {{Py_tp_new, reinterpret_cast<void*>(weighted_new)},
       {Py_tp_dealloc, reinterpret_cast<void*>(weighted_dealloc)},
       {Py_tp_methods, weighted_methods},
       {Py_tp_getset, weighted_getset}});
  if (state->WeightedReRanker == nullptr) return false;
  state->CallbackReRanker = AddSubclass(
      module, state->ReRanker, "CallbackReRanker", "tarn_native.CallbackReRanker", kCallbackParams,
      "Reranker that delegates fusion to a user-supplied Python callable\n"
      "`(query_results, fields, topn) -> list[Doc]`.",
      sizeof(CallbackObject), Py_TPFLAGS_HAVE_GC,
      {{Py_tp_new, reinterpret_cast<void*>(callback_new)},
       {Py_tp_dealloc, reinterpret_cast<void*>(callback_dealloc)},
       {Py_tp_traverse, reinterpret_cast<void*>(callback_traverse)},
       {Py_tp_clear, reinterpret_cast<void*>(callback_clear)},
       {Py_tp_methods, callback_methods}});
  return state->CallbackReRanker != nullptr;
}

// Weighted is tested before RRF, so a class deriving from both counts as weighted; a plain
// ReRanker, a CallbackReRanker or any other object is kCustom. The weights are copied, so the
// choice does not depend on the object staying alive.
RerankerChoice ClassifyReranker(const ModuleState* state, PyObject* reranker) {
  RerankerChoice choice;
  if (reranker == nullptr || reranker == Py_None) return choice;
  if (state->WeightedReRanker != nullptr && PyObject_TypeCheck(reranker, state->WeightedReRanker)) {
    choice.kind = RerankerChoice::Kind::kWeighted;
    choice.weights = reinterpret_cast<WeightedObject*>(reranker)->weights;
  } else if (state->RrfReRanker != nullptr && PyObject_TypeCheck(reranker, state->RrfReRanker)) {
    choice.kind = RerankerChoice::Kind::kRrf;
    choice.rank_constant = reinterpret_cast<RrfObject*>(reranker)->rank_constant;
  } else {
    choice.kind = RerankerChoice::Kind::kCustom;
  }
  return choice;
}

}  // namespace tarn::py
