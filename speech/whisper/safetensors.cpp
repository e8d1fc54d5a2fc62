#include "speech/whisper/safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tolvo::speech::whisper {
namespace {

constexpr std::size_t kLengthBytes = 8;

struct DTypeEntry {
  DType dtype;
  const char* name;
  std::size_t bytes;
};

constexpr DTypeEntry kDTypes[] = {
    {DType::F64, "F64", 8},       {DType::F32, "F32", 4},        {DType::F16, "F16", 2},
    {DType::BF16, "BF16", 2},     {DType::I64, "I64", 8},        {DType::I32, "I32", 4},
    {DType::I16, "I16", 2},       {DType::I8, "I8", 1},          {DType::U64, "U64", 8},
    {DType::U32, "U32", 4},       {DType::U16, "U16", 2},        {DType::U8, "U8", 1},
    {DType::Bool, "BOOL", 1},     {DType::F8E4M3, "F8_E4M3", 1}, {DType::F8E5M2, "F8_E5M2", 1},
};

const DTypeEntry* dtypeByName(const std::string& name) {
  for (const auto& entry : kDTypes) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

const DTypeEntry& dtypeEntry(DType dtype) {
  for (const auto& entry : kDTypes) {
    if (entry.dtype == dtype) return entry;
  }
  return kDTypes[1];
}

std::string shapeText(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: shift the mantissa up until its leading bit is the
    // implicit one, lowering the exponent by one per step.
    exponent = 113;
    while (!(mantissa & 0x400u)) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

float bfloatToFloat(std::uint16_t b) {
  const std::uint32_t bits = std::uint32_t{b} << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// One header entry checked against the data's size; an empty string when
// it is well formed.
std::string parseEntry(const nlohmann::json& entry, std::size_t dataBytes, TensorInfo& info) {
  if (!entry.is_object()) return "is not an object";
  const auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) return "has no dtype";
  const DTypeEntry* type = dtypeByName(dtype->get<std::string>());
  if (!type) return "has the unknown dtype " + dtype->get<std::string>();
  info.dtype = type->dtype;

  const auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) return "has no shape";
  std::size_t elements = 1;
  for (const auto& dim : *shape) {
    if (!dim.is_number_unsigned()) return "has a shape that is not a list of sizes";
    const std::uint64_t size = dim.get<std::uint64_t>();
    if (size > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(elements, static_cast<std::size_t>(size), &elements)) {
      return "has a shape too large to address";
    }
    info.shape.push_back(static_cast<std::int64_t>(size));
  }
  std::size_t bytes;
  if (__builtin_mul_overflow(elements, type->bytes, &bytes)) return "has a shape too large to address";

  const auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
      !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
    return "has no data_offsets pair";
  }
  const std::uint64_t begin = (*offsets)[0].get<std::uint64_t>();
  const std::uint64_t end = (*offsets)[1].get<std::uint64_t>();
  if (begin > end || end > dataBytes) {
    return "has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
           "] outside the " + std::to_string(dataBytes) + " bytes of data";
  }
  if (end - begin != bytes) {
    return "holds " + std::to_string(end - begin) + " bytes where its dtype and shape " +
           shapeText(info.shape) + " need " + std::to_string(bytes);
  }
  info.offset = static_cast<std::size_t>(begin);
  info.bytes = bytes;
  return {};
}

}  // namespace

const char* dtypeName(DType dtype) { return dtypeEntry(dtype).name; }
std::size_t dtypeBytes(DType dtype) { return dtypeEntry(dtype).bytes; }

Result<std::unique_ptr<SafetensorsFile>> SafetensorsFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{path + ": cannot open: " + std::strerror(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{path + ": cannot read: " + std::strerror(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{path + ": not a regular file"};
  }
  const auto fileBytes = static_cast<std::size_t>(st.st_size);
  if (fileBytes < kLengthBytes) {
    ::close(fd);
    return Error{path + ": truncated: " + std::to_string(fileBytes) +
                 " bytes, shorter than the header length"};
  }
  void* map = mmap(nullptr, fileBytes, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapErr = errno;
  ::close(fd);
  if (map == MAP_FAILED) return Error{path + ": cannot map: " + std::strerror(mapErr)};

  std::unique_ptr<SafetensorsFile> file(new SafetensorsFile);
  file->path_ = path;
  file->map_ = static_cast<const std::uint8_t*>(map);
  file->mapBytes_ = fileBytes;

  std::uint64_t headerBytes = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    headerBytes |= std::uint64_t{file->map_[i]} << (8 * i);
  }
  if (headerBytes > fileBytes - kLengthBytes) {
    return Error{path + ": truncated or damaged: the header is " + std::to_string(headerBytes) +
                 " bytes long but the file has " + std::to_string(fileBytes - kLengthBytes) +
                 " after the length"};
  }
  if (headerBytes > kMaxHeaderBytes) {
    return Error{path + ": the header is " + std::to_string(headerBytes) +
                 " bytes long, more than the " + std::to_string(kMaxHeaderBytes) + " accepted"};
  }
  const char* headerText = reinterpret_cast<const char*>(file->map_ + kLengthBytes);
  nlohmann::json header = nlohmann::json::parse(headerText, headerText + headerBytes, nullptr,
                                                /*allow_exceptions=*/false);
  if (header.is_discarded()) return Error{path + ": the header is not JSON"};
  if (!header.is_object()) return Error{path + ": the header is not a JSON object"};

  file->data_ = file->map_ + kLengthBytes + headerBytes;
  const std::size_t dataBytes = fileBytes - kLengthBytes - static_cast<std::size_t>(headerBytes);
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    TensorInfo info;
    const std::string problem = parseEntry(entry, dataBytes, info);
    if (!problem.empty()) return Error{path + ": tensor '" + name + "' " + problem};
    file->tensors_.emplace(name, std::move(info));
  }

  std::vector<std::pair<const std::string*, const TensorInfo*>> byOffset;
  byOffset.reserve(file->tensors_.size());
  for (const auto& [name, info] : file->tensors_) {
    if (info.bytes) byOffset.emplace_back(&name, &info);
  }
  std::sort(byOffset.begin(), byOffset.end(),
            [](const auto& a, const auto& b) { return a.second->offset < b.second->offset; });
  for (std::size_t i = 1; i < byOffset.size(); ++i) {
    const TensorInfo& prev = *byOffset[i - 1].second;
    if (byOffset[i].second->offset < prev.offset + prev.bytes) {
      return Error{path + ": tensors '" + *byOffset[i - 1].first + "' and '" + *byOffset[i].first +
                   "' overlap"};
    }
  }
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  if (map_) munmap(const_cast<std::uint8_t*>(map_), mapBytes_);
}

const TensorInfo* SafetensorsFile::find(const std::string& name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

Result<const float*> SafetensorsFile::floats(const std::string& name,
                                             std::span<const std::int64_t> shape) {
  const TensorInfo* info = find(name);
  if (!info) return Error{path_ + ": tensor '" + name + "' is missing"};
  if (!std::equal(info->shape.begin(), info->shape.end(), shape.begin(), shape.end())) {
    return Error{path_ + ": tensor '" + name + "' has the shape " + shapeText(info->shape) +
                 " where " + shapeText(shape) + " is expected"};
  }
  const std::uint8_t* bytes = data_ + info->offset;
  const std::size_t count = info->bytes / dtypeBytes(info->dtype);
  if (info->dtype == DType::F32 && reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
    return reinterpret_cast<const float*>(bytes);
  }
  if (info->dtype != DType::F32 && info->dtype != DType::F16 && info->dtype != DType::BF16) {
    return Error{path_ + ": tensor '" + name + "' is " + dtypeName(info->dtype) +
                 "; only F32, F16 and BF16 are read"};
  }
  auto out = std::make_unique<float[]>(std::max<std::size_t>(count, 1));
  if (info->dtype == DType::F32) {
    std::memcpy(out.get(), bytes, info->bytes);
  } else {
    const bool half = info->dtype == DType::F16;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t v = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      out[i] = half ? halfToFloat(v) : bfloatToFloat(v);
    }
  }
  converted_.push_back(std::move(out));
  return static_cast<const float*>(converted_.back().get());
}

}  // namespace tolvo::speech::whisper
