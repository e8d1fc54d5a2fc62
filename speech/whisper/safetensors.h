#pragma once
// A safetensors file read through mmap: an 8-byte little-endian header
// length, a JSON header naming each tensor's dtype, shape and byte range in
// the data that follows, then the data.
//
// open() checks the whole header before anything is read through it: the
// header lies inside the file, every entry is well formed, every byte range
// lies inside the data, matches the product of its shape times its dtype's
// size (with overflow checks) and overlaps no other. A damaged file gives
// an Error naming the file (and the tensor), never a crash.
//
// Threads: open() and floats() may be called by one thread at a time; the
// pointers floats() returns stay valid and unchanged for the life of the
// SafetensorsFile and may be read by any number of threads.

#include "speech/result.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolvo::speech::whisper {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, Bool, F8E4M3, F8E5M2 };

struct TensorInfo {
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;
  std::size_t offset = 0;  // from the start of the data, after the header
  std::size_t bytes = 0;
};

class SafetensorsFile {
 public:
  // Maps `path` and checks its header. The largest header accepted is
  // kMaxHeaderBytes.
  static Result<std::unique_ptr<SafetensorsFile>> open(const std::string& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  static constexpr std::size_t kMaxHeaderBytes = 100u << 20;

  const std::string& path() const { return path_; }
  // The tensor named `name`, or nullptr.
  const TensorInfo* find(const std::string& name) const;
  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }

  // The tensor `name` as floats, row-major, after checking that it exists
  // and has exactly `shape`. F32 data is read in place when it is aligned;
  // F16, BF16 and unaligned F32 are converted once into memory owned by
  // this object. Other dtypes are refused.
  Result<const float*> floats(const std::string& name, std::span<const std::int64_t> shape);

 private:
  SafetensorsFile() = default;

  std::string path_;
  const std::uint8_t* map_ = nullptr;
  std::size_t mapBytes_ = 0;
  const std::uint8_t* data_ = nullptr;  // first byte after the header
  std::map<std::string, TensorInfo> tensors_;
  std::vector<std::unique_ptr<float[]>> converted_;
};

// The dtype's name in a header ("F32") and its size in bytes.
const char* dtypeName(DType dtype);
std::size_t dtypeBytes(DType dtype);

}  // namespace tolvo::speech::whisper
