/*
 * Turns jieba dictionary text into DictEntry records. Each line is checked as UTF-8 and then split
 * on Unicode white space into a word, an optional decimal frequency and an optional tag.
 * ReadDictFile loads dict.txt from a directory into a string for ParseDictText. All failures come
 * back as InvalidArgument.
 */
#include "core/text/dictionary.h"

#include <fcntl.h>

#include <limits>

#include "core/base/file_util.h"
#include "core/text/unicode.h"

namespace tarn::text {
namespace {

Status ReadError(const std::string& reason) {
  return Status::InvalidArgument("failed to load jieba dict: " + reason);
}

// Parses an unsigned 64-bit decimal with an optional leading '+'. On failure
// *reason says why.
bool ParseFrequency(std::string_view text, uint64_t* out, const char** reason) {
  // An empty field and a lone "+" get different reasons.
  if (text.empty()) {
    *reason = "cannot parse integer from empty string";
    return false;
  }
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) {
    *reason = "invalid digit found in string";
    return false;
  }
  // Left to right; the first problem met is the one reported.
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      *reason = "invalid digit found in string";
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Checks for overflow before multiplying. With value 1844674407370955161, digit 5 passes and
    // gives the maximum, while digit 6 fails because (max - 6) / 10 is 1844674407370955160.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      *reason = "number too large to fit in target type";
      return false;
    }
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Splits off the next field separated by Unicode white space; empty when
// none is left.
std::string_view NextField(std::string_view line, size_t* pos) {
  size_t start = *pos;
  while (start < line.size()) {
    size_t next = start;
    // DecodeUtf8 moves next past one scalar. Lines are validated before they are split, so
    // decoding here never meets bad bytes.
    if (!IsWhitespace(DecodeUtf8(line, &next))) break;
    start = next;
  }
  size_t end = start;
  while (end < line.size()) {
    size_t next = end;
    if (IsWhitespace(DecodeUtf8(line, &next))) break;
    end = next;
  }
  *pos = end;
  return line.substr(start, end - start);
}

}  // namespace

Status ParseDictText(std::string_view text, std::vector<DictEntry>* out) {
  out->clear();
  size_t line_no = 0;
  size_t start = 0;
  // A last line without a newline is still parsed. Text ending in '\n' adds no empty line after
  // it. Empty text gives no entries and OK.
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    const bool terminated = newline != std::string_view::npos;
    const size_t end = terminated ? newline : text.size();
    std::string_view line = text.substr(start, end - start);
    // "\r\n" ends a line as "\n" does.
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = terminated ? end + 1 : end;
    // Counts every physical line from 1, blank ones included, so error messages point at the
    // file's own line.
    ++line_no;
    // The whole line is validated first, so an invalid byte fails the load even on a line that
    // holds no entry.
    for (size_t pos = 0; pos < line.size();) {
      if (DecodeUtf8(line, &pos) == kInvalidScalar) {
        return ReadError("stream did not contain valid UTF-8");
      }
    }
    size_t pos = 0;
    DictEntry entry;
    entry.word = NextField(line, &pos);
    // Blank or whitespace-only lines give no entry.
    if (entry.word.empty()) continue;
    std::string_view freq = NextField(line, &pos);
    const char* reason = nullptr;
    // The second field is always the frequency. When it is missing, entry.freq keeps the DictEntry
    // default. Fields after the third are ignored.
    if (!freq.empty() && !ParseFrequency(freq, &entry.freq, &reason)) {
      return Status::InvalidArgument("line " + std::to_string(line_no) + " `" + std::string(line) +
                                     "` frequency " + std::string(freq) +
                                     " is not a valid integer: " + reason);
    }
    entry.tag = NextField(line, &pos);
    out->push_back(entry);
  }
  return Status::OK();
}

Status ReadDictFile(const std::string& dir, std::string* contents) {
  const std::string path = fs::JoinPath(dir, "dict.txt");
  // The OS would read the path only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) {
    return Status::InvalidArgument("cannot open jieba dict at " + path +
                                   ": file name contained an unexpected NUL byte");
  }
  fs::File file;
  fs::IoStatus io = fs::File::Open(path, O_RDONLY, 0, &file);
  if (!io.ok())
    return Status::InvalidArgument("cannot open jieba dict at " + path + ": " + io.text());
  // Open failures name the path, while read failures go through ReadError.
  io = file.ReadAll(contents);
  return io.ok() ? Status::OK() : ReadError(io.text());
}

}  // namespace tarn::text
