/*
 * Builds the header of a map as one byte image in memory and writes it at the front of the first
 * output file. allocheaderimage lays the image out, putimagerange encodes range records into it,
 * and writeplaceholder writes it to hold the space. finishmap goes back to write the image again,
 * closes the files and commits the staged names last.
 */
#include "core/map_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/codec.h"

namespace gemftools {

uint64_t headerimagesize(uint64_t provlen, uint64_t nranges, uint64_t ntiles) {
  return mapheadsize(provlen) + RANGE_SIZE * nranges + ENTRY_SIZE * ntiles;
}

// The fill covers the whole image before the head is encoded, so range and index bytes keep it
// until they are written. A 5-byte provider gives rangepos 29. On failure img is left empty.
bool allocheaderimage(HeaderImage& img, const char* provider, uint32_t nranges, uint32_t ntiles,
                      uint8_t fill) {
  auto provlen = static_cast<uint32_t>(std::strlen(provider));
  uint64_t size = headerimagesize(provlen, nranges, ntiles);
  img = HeaderImage{};
  if (size > SIZE_MAX) return false;
  auto* p = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
  if (p == nullptr) return false;
  img.bytes.reset(p);
  img.size = size;
  img.rangepos = 24 + provlen;
  img.indexpos = img.rangepos + uint64_t{RANGE_SIZE} * nranges;
  std::memset(p, fill, static_cast<size_t>(size));
  encodemaphead(p, std::string_view(provider, provlen), nranges);
  return true;
}

void putimagerange(HeaderImage& img, uint32_t i, const RangeRecord& r) {
  encoderange(RangeBytes{img.bytes.get() + img.rangepos + size_t{RANGE_SIZE} * i, RANGE_SIZE}, r);
}

namespace {

Fault writeall(FILE* f, const HeaderImage& img, const std::string& file) {
  errno = 0;
  if (std::fwrite(img.bytes.get(), 1, static_cast<size_t>(img.size), f) != img.size) {
    return writefailed(file);
  }
  return {};
}

}  // namespace

Fault writeplaceholder(BlobSet& out, const HeaderImage& img) {
  if (Fault f = writeall(out.first.get(), img, blobfilename(out, 0))) return f;
  out.fileofs = img.size;
  return {};
}

Fault finishmap(BlobSet& out, const HeaderImage& img) {
  std::string file0 = blobfilename(out, 0);
  errno = 0;
  if (std::fseek(out.first.get(), 0, SEEK_SET) != 0) return writefailed(file0);
  if (Fault f = writeall(out.first.get(), img, file0)) return f;
  errno = 0;
  // Buffered bytes may leave only at the close, so a full disk can first show here. release()
  // gives up ownership, so the stream is not closed twice.
  if (std::fclose(out.first.release()) != 0) return writefailed(file0);
  if (out.split != nullptr) {
    std::string last = blobfilename(out, out.fno);
    errno = 0;
    if (std::fclose(out.split.release()) != 0) return writefailed(last);
  }
  out.fp = nullptr;
  // Returns before commitstaged runs, so a map with lost tiles is not put in place.
  if (!out.lostfile.empty()) {
    out.staged.clear();
    return tileslost(out.lostfile, file0);
  }
  // Complete: the files take their names now, replacing the earlier map of the same name.
  errno = 0;
  std::string failed = commitstaged(out.staged);
  out.staged.clear();
  if (!failed.empty()) return writefailed(failed);
  return {};
}

}  // namespace gemftools
