// JSON literals for tests: parsed and canonicalised like stored maps.
#ifndef TARN_TESTS_CPP_JSON_HELPERS_H_
#define TARN_TESTS_CPP_JSON_HELPERS_H_

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.h"
#include "core/json/value.h"

namespace tarn::testing {

inline json::Value J(const std::string& text) {
  json::Value v;
  std::string error;
  EXPECT_TRUE(json::Parse(text, &v, &error)) << text << ": " << error;
  json::Canonicalize(v);
  return v;
}

}  // namespace tarn::testing

#endif  // TARN_TESTS_CPP_JSON_HELPERS_H_
