/*
 * Packs bytes as gzip, and unpacks gzip, zlib, zstd or plain data up to a caller's limit.
 * decompresspmtiles() chooses by the compression code; its result holds either the bytes or a text
 * saying why there are none. Both decoders grow the output in chunks, cut it back to what the
 * library wrote, and insist that the input ends where the stream does. The codes pmtilesreadable()
 * accepts must stay the ones decompresspmtiles() can unpack.
 */
#include "containers/pmtiles/pmtiles_compression.h"

#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace gemftools {

namespace {

constexpr size_t CHUNK = 64 * 1024;

// Grows out by up to CHUNK bytes (never past limit + 1, so that going over it shows) and returns
// the room added.
size_t growby(std::vector<uint8_t>& out, size_t limit) {
  // Callers check that out.size() is at most limit first, so the subtraction cannot wrap and room
  // is at least 1. With limit 100 and an empty out, room is 101: a stream that fills it has shown
  // itself too long.
  size_t room = std::min(CHUNK, limit + 1 - out.size());
  out.resize(out.size() + room);
  return room;
}

std::variant<std::vector<uint8_t>, std::string> gunzip(std::span<const uint8_t> in, size_t limit) {
  z_stream z{};
  // 32 + MAX_WBITS: a gzip wrapper, or zlib's own (which some writers use).
  if (inflateInit2(&z, 32 + MAX_WBITS) != Z_OK) return std::string("zlib cannot start");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = const_cast<Bytef*>(in.data());
  std::vector<uint8_t> out;
  size_t inleft = in.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (out.size() > limit) return "it holds more than " + std::to_string(limit) + " bytes";
    size_t before = out.size();
    size_t room = growby(out, limit);
    z.next_out = out.data() + before;
    z.avail_out = static_cast<uInt>(room);
    // avail_in is a uInt, so input beyond UINT32_MAX bytes is fed in pieces; inflate() itself
    // moves next_in on between rounds.
    uInt feed = static_cast<uInt>(std::min<size_t>(inleft, UINT32_MAX));
    z.avail_in = feed;
    rc = inflate(&z, Z_NO_FLUSH);
    inleft -= feed - z.avail_in;
    out.resize(before + (room - z.avail_out));
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means no progress was possible. There was output room, so with no input left the
    // stream is cut short.
    if (rc == Z_BUF_ERROR && inleft == 0) return std::string("the gzip stream ends early");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::string("the gzip stream is damaged") +
             (z.msg ? std::string(" (") + z.msg + ")" : "");
    }
  }
  // The loop can end in the very round that reached limit + 1 bytes, before its own test runs
  // again.
  if (out.size() > limit) return "it holds more than " + std::to_string(limit) + " bytes";
  if (inleft != 0) return std::string("bytes follow the end of the gzip stream");
  return out;
}

std::variant<std::vector<uint8_t>, std::string> unzstd(std::span<const uint8_t> in, size_t limit) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> z(ZSTD_createDStream(),
                                                             ZSTD_freeDStream);
  if (!z) return std::string("zstd cannot start");
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::vector<uint8_t> out;
  // ZSTD_decompressStream() returns 0 once a frame is fully decoded and flushed; the 1 only gets
  // the loop started.
  size_t rc = 1;
  while (rc != 0) {
    if (out.size() > limit) return "it holds more than " + std::to_string(limit) + " bytes";
    size_t before = out.size();
    size_t room = growby(out, limit);
    ZSTD_outBuffer dst{out.data() + before, room, 0};
    rc = ZSTD_decompressStream(z.get(), &dst, &src);
    out.resize(before + dst.pos);
    if (ZSTD_isError(rc))
      return std::string("the zstd stream is damaged (") + ZSTD_getErrorName(rc) + ")";
    // All input taken and room left, yet the frame goes on: it is cut off.
    if (rc != 0 && src.pos == src.size && dst.pos < room) {
      return std::string("the zstd stream ends early");
    }
  }
  if (out.size() > limit) return "it holds more than " + std::to_string(limit) + " bytes";
  // Decoding stops after the first frame, so a second frame counts as trailing bytes too.
  if (src.pos != src.size) return std::string("bytes follow the end of the zstd stream");
  return out;
}

}  // namespace

std::vector<uint8_t> gzipbytes(std::span<const uint8_t> bytes) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip wrapper rather than zlib's own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound() gives room for the whole stream at the length passed, so a single deflate()
  // with Z_FINISH can complete it.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool pmtilesreadable(uint8_t compression) {
  auto c = static_cast<PmtilesCompression>(compression);
  return c == PmtilesCompression::none || c == PmtilesCompression::gzip ||
         c == PmtilesCompression::zstd;
}

std::string pmtilescompressionname(uint8_t compression) {
  switch (static_cast<PmtilesCompression>(compression)) {
    case PmtilesCompression::none:
      return "none";
    case PmtilesCompression::gzip:
      return "gzip";
    case PmtilesCompression::brotli:
      return "brotli";
    case PmtilesCompression::zstd:
      return "zstd";
    case PmtilesCompression::unknown:
      break;
  }
  // A code that matches no case ends here too, and its number is kept in the text.
  return "unknown (" + std::to_string(compression) + ")";
}

std::variant<std::vector<uint8_t>, std::string> decompresspmtiles(uint8_t compression,
                                                                  std::span<const uint8_t> bytes,
                                                                  size_t limit) {
  switch (static_cast<PmtilesCompression>(compression)) {
    case PmtilesCompression::none:
      if (bytes.size() > limit) return "it holds more than " + std::to_string(limit) + " bytes";
      return std::vector<uint8_t>(bytes.begin(), bytes.end());
    case PmtilesCompression::gzip:
      return gunzip(bytes, limit);
    case PmtilesCompression::zstd:
      return unzstd(bytes, limit);
    // Brotli has a name but no decoder here, so it ends up with the unknown codes.
    default:
      break;
  }
  return pmtilescompressionname(compression) + " compression is not read";
}

}  // namespace gemftools
