// Developer tool over the text analysis, used by the Python tests and the
// benchmark. Reads UTF-8 text on standard input.
//
//   tarn_text_tool cut [--dict DIR]             segments of the word segmenter
//   tarn_text_tool tokenize NAME [--dict DIR]   tokens of tokenizer NAME
//   tarn_text_tool bench-cut [--dict DIR] [--repeat N]
//                                               times the segmenter, prints JSON
//   tarn_text_tool unicode-version              Unicode version of the character data
//
// cut and tokenize write each item as "{byte length}:{bytes}\n", so items may
// hold any character, newlines included. --dict loads DIR/dict.txt first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/jieba.h"
#include "core/text/tokenizer.h"
#include "core/text/unicode.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string ReadStdin() {
  std::ios::sync_with_stdio(false);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

template <class Items>
void WriteItems(const Items& items) {
  std::string out;
  for (const auto& item : items) {
    out += std::to_string(item.size());
    out += ':';
    out.append(item.data(), item.size());
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: tarn_text_tool cut|tokenize NAME|bench-cut|unicode-version "
               "[--dict DIR] [--repeat N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  std::string tokenizer, dict;
  int repeat = 1;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--dict" && i + 1 < rest.size()) {
      dict = rest[++i];
    } else if (rest[i] == "--repeat" && i + 1 < rest.size()) {
      repeat = std::atoi(rest[++i].c_str());
    } else if (mode == "tokenize" && tokenizer.empty()) {
      tokenizer = rest[i];
    } else {
      return Usage();
    }
  }
  if (mode == "unicode-version") {
    std::printf("%s\n", tarn::text::UnicodeVersion().c_str());
    return 0;
  }
  double load_seconds = 0;
  if (!dict.empty()) {
    Clock::time_point start = Clock::now();
    tarn::Status status = tarn::text::SetDefaultJiebaDictDir(dict);
    if (!status.ok()) {
      std::fprintf(stderr, "%s\n", status.message().c_str());
      return 1;
    }
    load_seconds = Seconds(start);
  }
  const std::string text = ReadStdin();
  std::vector<std::string_view> segments;
  if (mode == "cut") {
    tarn::text::JiebaCut(text, &segments);
    WriteItems(segments);
  } else if (mode == "tokenize") {
    WriteItems(tarn::text::Tokenize(tokenizer, text));
  } else if (mode == "bench-cut") {
    if (dict.empty()) {
      // The first cut builds the segmenter from the built-in dictionary.
      Clock::time_point start = Clock::now();
      tarn::text::JiebaCut("", &segments);
      load_seconds = Seconds(start);
    }
    Clock::time_point start = Clock::now();
    for (int i = 0; i < repeat; ++i) {
      segments.clear();
      tarn::text::JiebaCut(text, &segments);
    }
    double seconds = Seconds(start);
    std::printf(
        "{\"bytes\": %zu, \"repeat\": %d, \"seconds\": %.6f, \"segments\": %zu, "
        "\"load_seconds\": %.6f}\n",
        text.size(), repeat, seconds, segments.size(), load_seconds);
  } else {
    return Usage();
  }
  return 0;
}
