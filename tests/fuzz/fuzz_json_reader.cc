// The JSON reader on arbitrary bytes: parsing never crashes, a value it
// accepts survives writing and reading back unchanged in both output forms,
// and the skipping walk accepts exactly what the parser accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "support.h"

using tarn::fuzz::Check;
namespace json = tarn::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value v;
  std::string error;
  bool parsed = json::Parse(text, &v, &error);
  Check(parsed == error.empty(), "error message set exactly on failure");

  json::Reader skipper(text);
  bool skipped = skipper.Skip() && skipper.Finish();
  Check(skipped == parsed, "Skip accepts what Parse accepts");
  if (!parsed) return 0;

  for (bool pretty : {false, true}) {
    std::string out = pretty ? json::ToPretty(v) : json::ToCompact(v);
    json::Value back;
    Check(json::Parse(out, &back, &error), "written text parses");
    Check(back == v, "written text reads back equal");
  }
  json::Canonicalize(v);
  return 0;
}
