#pragma once
// The template of tensor_ops.h.

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvo::speech::whisper::ops {

template <typename Body>
void parallelFor(std::size_t count, int threads, std::size_t minPerThread, Body&& body) {
  std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(
                                                   static_cast<std::size_t>(std::max(threads, 1)),
                                                   count / std::max<std::size_t>(minPerThread, 1)));
  if (parts <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  const std::size_t step = (count + parts - 1) / parts;
  std::vector<std::thread> workers;
  workers.reserve(parts - 1);
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t begin = std::min(count, p * step);
    const std::size_t end = std::min(count, begin + step);
    try {
      workers.emplace_back([&body, begin, end] { body(begin, end); });
    } catch (const std::system_error&) {
      // No thread to be had: this part runs on the calling thread.
      body(begin, end);
    }
  }
  body(std::size_t{0}, std::min(count, step));
  for (auto& worker : workers) worker.join();
}

}  // namespace tolvo::speech::whisper::ops
