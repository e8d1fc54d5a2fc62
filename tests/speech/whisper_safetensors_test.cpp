// Safetensors files written by hand: the tensors read back as floats in
// each dtype, and every way a header can lie about the data refused with
// the file's and the tensor's names.

#include "speech/whisper/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

namespace tolvo::speech::whisper {
namespace {

namespace fs = std::filesystem;

class SafetensorsTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("whisper-safetensors-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    path_ = (folder_ / "model.safetensors").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes the length, `header` and `data`; lengthOverride replaces the
  // length field when set.
  void write(const std::string& header, const std::string& data,
             std::uint64_t lengthOverride = 0) {
    const std::uint64_t length = lengthOverride ? lengthOverride : header.size();
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes << header << data;
  }

  static std::string floatBytes(std::initializer_list<float> values) {
    std::string bytes;
    for (float v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    return bytes;
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(SafetensorsTest, ReadsFloatsOfEachDtype) {
  // F32 [2, 3], then F16 and BF16 [4] (one, minus two, the smallest
  // subnormal half, infinity), then a zero-sized tensor.
  std::string data = floatBytes({1, 2, 3, 4, 5, 6});
  const std::uint16_t halves[] = {0x3C00, 0xC000, 0x0001, 0x7C00};
  const std::uint16_t bfloats[] = {0x3F80, 0xC000, 0x3E00, 0x7F80};
  data.append(reinterpret_cast<const char*>(halves), sizeof halves);
  data.append(reinterpret_cast<const char*>(bfloats), sizeof bfloats);
  write(R"({"__metadata__": {"format": "pt"},
            "w": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]},
            "h": {"dtype": "F16", "shape": [4], "data_offsets": [24, 32]},
            "b": {"dtype": "BF16", "shape": [4], "data_offsets": [32, 40]},
            "e": {"dtype": "F32", "shape": [0, 5], "data_offsets": [40, 40]},
            "i": {"dtype": "I64", "shape": [1], "data_offsets": [40, 48]}})",
        data + std::string(8, '\0'));
  auto file = SafetensorsFile::open(path_);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ((*file)->tensors().size(), 5u);

  const std::int64_t wShape[] = {2, 3};
  auto w = (*file)->floats("w", wShape);
  ASSERT_TRUE(w) << w.error().text;
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*w)[i], i + 1);

  const std::int64_t vector4[] = {4};
  auto h = (*file)->floats("h", vector4);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ((*h)[0], 1.0f);
  EXPECT_EQ((*h)[1], -2.0f);
  EXPECT_EQ((*h)[2], std::ldexp(1.0f, -24));
  EXPECT_EQ((*h)[3], std::numeric_limits<float>::infinity());

  auto b = (*file)->floats("b", vector4);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ((*b)[0], 1.0f);
  EXPECT_EQ((*b)[1], -2.0f);
  EXPECT_EQ((*b)[2], 0.125f);
  EXPECT_EQ((*b)[3], std::numeric_limits<float>::infinity());

  const std::int64_t empty[] = {0, 5};
  EXPECT_TRUE((*file)->floats("e", empty));

  struct Refusal {
    const char* name;
    std::vector<std::int64_t> shape;
    const char* words;
  };
  const Refusal refusals[] = {
      {"w", {3, 2}, "[2, 3]"},
      {"w", {6}, "[6]"},
      {"w", {2, 3, 1}, "[2, 3, 1]"},
      {"missing", {1}, "missing"},
      {"i", {1}, "I64"},
  };
  for (const Refusal& r : refusals) {
    auto refused = (*file)->floats(r.name, r.shape);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_NE(refused.error().text.find(path_), std::string::npos) << refused.error().text;
    EXPECT_NE(refused.error().text.find(std::string("'") + r.name + "'"), std::string::npos)
        << refused.error().text;
    EXPECT_NE(refused.error().text.find(r.words), std::string::npos) << refused.error().text;
  }
}

// A header whose length is not a multiple of four leaves F32 data
// unaligned in the map: it is read through a copy, with the same values.
TEST_F(SafetensorsTest, ReadsUnalignedFloats) {
  std::string header = R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}})";
  while ((8 + header.size()) % alignof(float) != 1) header += ' ';
  write(header, floatBytes({1.5f, -2.25f, 3e-30f}));
  auto file = SafetensorsFile::open(path_);
  ASSERT_TRUE(file) << file.error().text;
  const std::int64_t shape[] = {3};
  auto w = (*file)->floats("w", shape);
  ASSERT_TRUE(w) << w.error().text;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*w) % alignof(float), 0u);
  EXPECT_EQ((*w)[0], 1.5f);
  EXPECT_EQ((*w)[1], -2.25f);
  EXPECT_EQ((*w)[2], 3e-30f);
}

TEST_F(SafetensorsTest, RefusesDamagedHeaders) {
  const std::string data = floatBytes({1, 2, 3, 4});
  struct Case {
    const char* why;
    std::string header;
    std::uint64_t length;  // 0: the header's own
    std::string words;     // in the error
  };
  const Case cases[] = {
      {"the length past the end", R"({})", 1000, "truncated"},
      {"a huge length", R"({})", ~std::uint64_t{0}, "truncated"},
      {"not JSON", R"({"w": )", 0, "not JSON"},
      {"JSON but not an object", R"([1, 2])", 0, "not a JSON object"},
      {"an empty header", "", 0, "not JSON"},
      {"an entry that is not an object", R"({"w": 3})", 0, "'w'"},
      {"no dtype", R"({"w": {"shape": [4], "data_offsets": [0, 16]}})", 0, "dtype"},
      {"an unknown dtype", R"({"w": {"dtype": "F33", "shape": [4], "data_offsets": [0, 16]}})", 0,
       "F33"},
      {"no shape", R"({"w": {"dtype": "F32", "data_offsets": [0, 16]}})", 0, "shape"},
      {"a negative size", R"({"w": {"dtype": "F32", "shape": [-4], "data_offsets": [0, 16]}})", 0,
       "shape"},
      {"a fractional size", R"({"w": {"dtype": "F32", "shape": [4.0], "data_offsets": [0, 16]}})", 0,
       "shape"},
      {"a shape whose product overflows",
       R"({"w": {"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 16]}})", 0,
       "too large"},
      {"a shape whose byte count overflows",
       R"({"w": {"dtype": "F32", "shape": [4611686018427387904], "data_offsets": [0, 16]}})", 0,
       "too large"},
      {"no offsets", R"({"w": {"dtype": "F32", "shape": [4]}})", 0, "data_offsets"},
      {"one offset", R"({"w": {"dtype": "F32", "shape": [4], "data_offsets": [0]}})", 0,
       "data_offsets"},
      {"negative offsets", R"({"w": {"dtype": "F32", "shape": [4], "data_offsets": [-16, 0]}})", 0,
       "data_offsets"},
      {"offsets past the data", R"({"w": {"dtype": "F32", "shape": [5], "data_offsets": [0, 20]}})",
       0, "outside"},
      {"offsets far past the data",
       R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [18446744073709551612, 18446744073709551615]}})",
       0, "outside"},
      {"offsets reversed", R"({"w": {"dtype": "F32", "shape": [0], "data_offsets": [16, 0]}})", 0,
       "outside"},
      {"fewer bytes than the shape needs",
       R"({"w": {"dtype": "F32", "shape": [4], "data_offsets": [0, 12]}})", 0, "need 16"},
      {"more bytes than the shape needs",
       R"({"w": {"dtype": "F16", "shape": [4], "data_offsets": [0, 16]}})", 0, "need 8"},
      {"overlapping tensors",
       R"({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 12]},
           "b": {"dtype": "F32", "shape": [2], "data_offsets": [8, 16]}})",
       0, "overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write(c.header, data, c.length);
    auto file = SafetensorsFile::open(path_);
    ASSERT_FALSE(file) << "accepted";
    EXPECT_NE(file.error().text.find(path_), std::string::npos) << file.error().text;
    EXPECT_NE(file.error().text.find(c.words), std::string::npos) << file.error().text;
  }
}

TEST_F(SafetensorsTest, RefusesFilesTooShortOrAbsent) {
  for (std::size_t size : {0, 1, 7}) {
    SCOPED_TRACE(size);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(size, '\x01');
    auto file = SafetensorsFile::open(path_);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().text.find("truncated"), std::string::npos) << file.error().text;
  }
  EXPECT_FALSE(SafetensorsFile::open((folder_ / "absent.safetensors").string()));
  auto folder = SafetensorsFile::open(folder_.string());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text.find("not a regular file"), std::string::npos)
      << folder.error().text;
}

// Every prefix of a small valid file is refused: the data a header names
// never lies past the end of what is there.
TEST_F(SafetensorsTest, RefusesEveryTruncation) {
  write(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"BF16","shape":[2],"data_offsets":[8,12]}})",
        floatBytes({1, 2}) + std::string(4, '\0'));
  std::ifstream in(path_, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(SafetensorsFile::open(path_));
  for (std::size_t keep = 0; keep < whole.size(); ++keep) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
    EXPECT_FALSE(SafetensorsFile::open(path_)) << "kept " << keep << " of " << whole.size();
  }
}

}  // namespace
}  // namespace tolvo::speech::whisper
