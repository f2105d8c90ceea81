/*
 * Cuts a request target down to its path in one left-to-right pass, so decoded text is not decoded
 * again: "%2541" gives "%41".
 */
#include "mapview/httpmessage.h"

namespace gemftools {

namespace {

int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string targetpath(std::string_view target) {
  // Cutting before decoding keeps an escaped question mark (%3F) in the path.
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] == '%' && i + 2 < target.size()) {
      int hi = hexvalue(target[i + 1]), lo = hexvalue(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    path += target[i];
  }
  return path;
}

}  // namespace gemftools
