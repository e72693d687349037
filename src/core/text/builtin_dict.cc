// The built-in dictionary: jieba's dict.txt (see dict/LICENSE.jieba),
// compressed with zstd and embedded in the program by the assembler, so the
// module needs no data file beside it. tools/make_jieba_dict.py regenerates
// the compressed file.
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/text/dictionary.h"

#ifndef TARN_JIEBA_DICT_PATH
#error "TARN_JIEBA_DICT_PATH must name dict/jieba_dict.txt.zst"
#endif

// Read-only data, hidden from other modules; the two labels bound it.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".hidden tarn_jieba_dict_zst_begin\n"
    ".hidden tarn_jieba_dict_zst_end\n"
    "tarn_jieba_dict_zst_begin:\n"
    ".incbin \"" TARN_JIEBA_DICT_PATH
    "\"\n"
    "tarn_jieba_dict_zst_end:\n"
    ".popsection\n");

extern "C" const unsigned char tarn_jieba_dict_zst_begin[];
extern "C" const unsigned char tarn_jieba_dict_zst_end[];

namespace tarn::text {

Result<std::string> UnpackBuiltinDict() {
  const unsigned char* src = tarn_jieba_dict_zst_begin;
  const size_t src_size = static_cast<size_t>(tarn_jieba_dict_zst_end - tarn_jieba_dict_zst_begin);
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return Status::Internal("unpack built-in jieba dict failed: out of memory");
  std::string out;
  unsigned long long hint = ZSTD_getFrameContentSize(src, src_size);
  if (hint != ZSTD_CONTENTSIZE_UNKNOWN && hint != ZSTD_CONTENTSIZE_ERROR) {
    out.reserve(static_cast<size_t>(hint));
  }
  // Streamed, so a frame without a recorded size unpacks too.
  ZSTD_inBuffer in{src, src_size, 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  size_t pending = 1;
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    size_t before = in.pos;
    pending = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(pending)) {
      return Status::Internal(std::string("unpack built-in jieba dict failed: ") +
                              ZSTD_getErrorName(pending));
    }
    out.append(chunk.data(), o.pos);
    if (o.pos == 0 && in.pos == before) {
      return Status::Internal("unpack built-in jieba dict failed: truncated frame");
    }
  }
  return out;
}

}  // namespace tarn::text
