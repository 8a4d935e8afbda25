#include "vask/pagecache/compression.hpp"

#include <memory>

#include <zstd.h>

#include "vask/fatal.hpp"
#include "vask/serialization.hpp"

namespace vask::pagecache {

IVec compress(std::span<const std::uint8_t> serialized, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(serialized.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), serialized.data(), serialized.size(), level);
  // Compressing into a buffer of the bound size fails only on an engine defect or exhausted memory.
  if (ZSTD_isError(n)) fatal(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  return IVec(std::span<const std::uint8_t>(out.data(), n));
}

Result<std::vector<std::uint8_t>> maybe_decompress(std::span<const std::uint8_t> payload) {
  serialization::Input in = payload;
  if (auto frame = serialization::read_varint(in); !frame) return make_unexpected(frame.error());

  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream) fatal("failed to allocate a zstd decompression stream");
  std::vector<std::uint8_t> out;
  const std::size_t chunk = ZSTD_DStreamOutSize();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t last = 0;
  do {
    const std::size_t used = out.size();
    out.resize(used + chunk);
    ZSTD_outBuffer output{out.data() + used, chunk, 0};
    last = ZSTD_decompressStream(stream.get(), &output, &input);
    out.resize(used + output.pos);
    if (ZSTD_isError(last)) return make_unexpected(Error::corruption());
    // Stop when all input is consumed and the last frame has ended, or when no progress is possible.
    if (input.pos == input.size && (last == 0 || output.pos < chunk)) break;
  } while (true);
  if (last != 0 || in.empty()) return make_unexpected(Error::corruption());
  return out;
}

}  // namespace vask::pagecache
