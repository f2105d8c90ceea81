// A list of plain records that grows one record at a time without exceptions.
//
// The range builder has its own message for every allocation that fails, so its lists must report
// a failed growth instead of throwing: push() returns false and leaves the list as it was. The
// capacity doubles, so appending n records costs O(n) copies in all. Records are trivially copyable
// (they are copied with plain assignment into the new storage).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace gemftools {

template <class T>
struct GrowBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);

  std::unique_ptr<T[]> data;
  uint32_t count = 0;
  uint32_t cap = 0;

  T& operator[](uint32_t i) { return data[i]; }
  const T& operator[](uint32_t i) const { return data[i]; }

  // Makes room for n records in all, so that appending up to n grows nothing. False when the
  // room cannot be had (the list is left unchanged).
  bool reserve(uint32_t n) {
    if (n <= cap) return true;
    std::unique_ptr<T[]> bigger(new (std::nothrow) T[n]);
    if (!bigger) return false;
    for (uint32_t i = 0; i < count; i++) bigger[i] = data[i];
    data = std::move(bigger);
    cap = n;
    return true;
  }

  // Appends one record; false when the room for it cannot be had (the list is left unchanged).
  bool push(const T& value) {
    if (count == cap && !grow()) return false;
    data[count] = value;
    count++;
    return true;
  }

 private:
  bool grow() {
    constexpr uint64_t FIRST = 16;
    uint64_t want = cap == 0 ? FIRST : uint64_t{cap} * 2;
    if (want > UINT32_MAX) want = UINT32_MAX;
    if (want <= cap) return false;  // the count itself is 32 bits
    std::unique_ptr<T[]> bigger(new (std::nothrow) T[static_cast<size_t>(want)]);
    if (!bigger) return false;
    for (uint32_t i = 0; i < count; i++) bigger[i] = data[i];
    data = std::move(bigger);
    cap = static_cast<uint32_t>(want);
    return true;
  }
};

}  // namespace gemftools
