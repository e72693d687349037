// The filter parser on arbitrary text, and evaluation of whatever it accepts
// against a few documents with fields of every JSON kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/filter/filter.h"
#include "core/json/reader.h"
#include "core/model/types.h"
#include "support.h"

using tarn::fuzz::Check;
namespace json = tarn::json;

namespace {

// Builds the test documents on the first call and returns the same vector afterwards; the vector
// is allocated on the heap and never freed, so it stays valid for the whole process.
const std::vector<tarn::Doc>& TestDocs() {
  static const auto* docs = [] {
    auto* out = new std::vector<tarn::Doc>;
    const char* fields[] = {
        R"({"title": "a%b_c", "n": 7, "price": 2.5, "flag": true, "tags": ["x", "y", 3]})",
        R"({"title": "", "n": -3, "price": null, "obj": {"k": [1, {"z": null}]}})",
        R"({"title": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
           "n": 18446744073709551615, "price": -0.0, "tags": []})",
    };
    int i = 0;
    for (const char* text : fields) {
      tarn::Doc d;
      // Ids run doc0, doc1, doc2 in the order of the texts above.
      d.id = "doc" + std::to_string(i++);
      json::Value v;
      std::string error;
      Check(json::Parse(text, &v, &error), "test document parses");
      // Canonicalizes the parsed value before its top-level members are copied in, so each
      // document holds the canonical form of its fields.
      json::Canonicalize(v);
      for (auto& [name, value] : v.as_object()) d.fields.Set(name, value);
      out->push_back(std::move(d));
    }
    // A fourth document with an empty id and no fields.
    out->push_back(tarn::Doc{"", std::nullopt, {}, {}});  // no fields at all
    return out;
  }();
  return *docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same text goes to both the parser and the compiler, so the two paths can be compared.
  auto parsed = tarn::query::ParseFilter(text);
  auto compiled = tarn::query::CompiledFilter::Compile(std::string(text));
  for (const tarn::Doc& d : TestDocs()) {
    // Matches runs against every document even when parsing failed, so a rejected filter is
    // exercised too.
    bool m = compiled.Matches(d);
    if (parsed.ok()) {
      Check(m == tarn::query::EvalFilter(*parsed.value(), d), "compiled filter agrees");
    } else if (!compiled.is_none()) {
      Check(!m, "a filter that does not parse matches nothing");
    }
  }
  return 0;
}
