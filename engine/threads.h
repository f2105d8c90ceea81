// Running the engine's work on several threads: each thread takes the next unit of work until
// none is left, and the first failure stops the others at their next unit.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "containers/tileset.h"

namespace gemftools {

// The threads a run asks for: that many, or one per core for 0.
inline uint32_t threadcount(uint32_t asked) {
  if (asked != 0) return asked;
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs body(worker) on n threads (the calling one among them) and waits for all of them.
template <class Body>
void onthreads(uint32_t n, Body&& body) {
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t < n; t++) threads.emplace_back(body, t);
  body(0u);
  for (auto& t : threads) t.join();
}

// The first failure of any thread; the others stop at their next step once it is set.
class FirstError {
 public:
  void set(TileSetError e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(e);
    failed_.store(true, std::memory_order_relaxed);
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  std::optional<TileSetError> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::optional<TileSetError> error_;
  std::atomic<bool> failed_{false};
};

// Calls work(i) for i in 0..n-1 on the given number of threads; stops handing out units once
// failure is set.
template <class Work>
void parallelfor(size_t n, uint32_t threads, FirstError& failure, Work&& work) {
  std::atomic<size_t> next{0};
  onthreads(threads, [&](uint32_t) {
    for (size_t i; !failure.failed() && (i = next.fetch_add(1)) < n;) work(i);
  });
}

}  // namespace gemftools
