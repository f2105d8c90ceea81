/*
 * Converts records between host byte order and big-endian file order, field by field, as a format
 * string directs. packrec and unpackrec walk the string and pass each field through putbe or
 * getbe; printrec walks it the same way but only logs. Characters other than 4 and 8 are skipped
 * without moving the position.
 */
#include "core/codec.h"

#include <cstring>

#include "core/log.h"

namespace gemftools {

uint32_t putbe(uint32_t n, uint8_t* dst, uint64_t value) {
  // The first byte takes the highest shift: with n = 4, i = 0 shifts by 24 and i = 3 by 0.
  for (uint32_t i = 0; i < n; i++) dst[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  return n;
}

uint64_t getbe(uint32_t n, const uint8_t* src) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; i++) v = (v << 8) | src[i];
  return v;
}

uint32_t packrec(const char* format, uint8_t* dst, const uint8_t* src) {
  uint32_t pos = 0;
  for (const char* f = format; *f != '\0'; f++) {
    if (*f == '4') {
      uint32_t v;
      // The field is held in v before its bytes are overwritten, which lets dst equal src.
      std::memcpy(&v, src + pos, 4);
      pos += putbe(4, dst + pos, v);
    } else if (*f == '8') {
      uint64_t v;
      std::memcpy(&v, src + pos, 8);
      pos += putbe(8, dst + pos, v);
    }
  }
  return pos;
}

uint32_t unpackrec(const char* format, uint8_t* dst, const uint8_t* src) {
  uint32_t pos = 0;
  for (const char* f = format; *f != '\0'; f++) {
    if (*f == '4') {
      auto v = static_cast<uint32_t>(getbe(4, src + pos));
      std::memcpy(dst + pos, &v, 4);
      pos += 4;
    } else if (*f == '8') {
      uint64_t v = getbe(8, src + pos);
      std::memcpy(dst + pos, &v, 8);
      pos += 8;
    }
  }
  return pos;
}

void printrec(Log& log, const char* format, const uint8_t* rec, int linebreak) {
  uint32_t pos = 0;
  for (const char* f = format; *f != '\0'; f++) {
    if (*f == '4') {
      uint32_t v;
      std::memcpy(&v, rec + pos, 4);
      log.printf("%6u,", v);
      pos += 4;
    } else if (*f == '8') {
      uint64_t v;
      std::memcpy(&v, rec + pos, 8);
      log.printf("%8llu,", static_cast<unsigned long long>(v));
      pos += 8;
    }
  }
  if (linebreak != 0) log.printf("\n");
}

}  // namespace gemftools
