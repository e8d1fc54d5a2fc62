#include "helper/hotkeys/x11_keycodes.h"

#include <array>
#include <utility>

namespace tolvo::helper {

namespace {

// evdev code -> virtual key code, for every key that has one.
constexpr std::pair<unsigned, uint16_t> kEvdevToVirtual[] = {
    // letters
    {30, 0},   {48, 11},  {46, 8},   {32, 2},   {18, 14},  {33, 3},   {34, 5},
    {35, 4},   {23, 34},  {36, 38},  {37, 40},  {38, 37},  {50, 46},  {49, 45},
    {24, 31},  {25, 35},  {16, 12},  {19, 15},  {31, 1},   {20, 17},  {22, 32},
    {47, 9},   {17, 13},  {45, 7},   {21, 16},  {44, 6},
    // digit row
    {2, 18},   {3, 19},   {4, 20},   {5, 21},   {6, 23},   {7, 22},   {8, 26},
    {9, 28},   {10, 25},  {11, 29},  {12, 27},  {13, 24},
    // punctuation
    {26, 33},  {27, 30},  {39, 41},  {40, 39},  {41, 50},  {43, 42},  {51, 43},
    {52, 47},  {53, 44},  {86, 10},  // 102nd key (ISO, beside left Shift)
    // editing and whitespace
    {1, 53},   {14, 51},  {15, 48},  {28, 36},  {57, 49},  {110, 114}, {111, 117},
    // modifiers
    {29, 59},  {42, 56},  {54, 60},  {56, 58},  {100, 61}, {97, 62},  {125, 55},
    {126, 54}, {58, 57},
    // function keys
    {59, 122}, {60, 120}, {61, 99},  {62, 118}, {63, 96},  {64, 97},  {65, 98},
    {66, 100}, {67, 101}, {68, 109}, {87, 103}, {88, 111}, {183, 105}, {184, 107},
    {185, 113}, {186, 106}, {187, 64}, {188, 79}, {189, 80}, {190, 90},
    // navigation
    {102, 115}, {107, 119}, {104, 116}, {109, 121}, {105, 123}, {106, 124},
    {108, 125}, {103, 126},
    // keypad
    {69, 71},  {98, 75},  {55, 67},  {74, 78},  {78, 69},  {96, 76},  {83, 65},
    {117, 81}, {82, 82},  {79, 83},  {80, 84},  {81, 85},  {75, 86},  {76, 87},
    {77, 88},  {71, 89},  {72, 91},  {73, 92},
    // volume, menu, Japanese keys
    {115, 72}, {114, 73}, {113, 74}, {127, 110}, {124, 93}, {89, 94},  {95, 95},
    {94, 102}, {92, 104},
};

constexpr unsigned kEvdevOffset = 8;
constexpr uint16_t kNone = 0xFFFF;

struct Tables {
  std::array<uint16_t, kMaxXKeycode + 1> toVirtual{};
  std::array<uint16_t, kUnmappedBase> toX{};
  Tables() {
    toVirtual.fill(kNone);
    toX.fill(kNone);
    for (const auto& [evdev, code] : kEvdevToVirtual) {
      toVirtual[evdev + kEvdevOffset] = code;
      toX[code] = static_cast<uint16_t>(evdev + kEvdevOffset);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::optional<uint16_t> virtualCodeForXKeycode(unsigned xKeycode) {
  if (xKeycode < kMinXKeycode || xKeycode > kMaxXKeycode) return std::nullopt;
  const uint16_t code = tables().toVirtual[xKeycode];
  if (code != kNone) return code;
  return static_cast<uint16_t>(kUnmappedBase + xKeycode);
}

std::optional<unsigned> xKeycodeForVirtualCode(int64_t code) {
  if (code < 0) return std::nullopt;
  if (code < kUnmappedBase) {
    const uint16_t x = tables().toX[static_cast<size_t>(code)];
    if (x == kNone) return std::nullopt;
    return x;
  }
  const int64_t x = code - kUnmappedBase;
  if (x < kMinXKeycode || x > kMaxXKeycode) return std::nullopt;
  if (tables().toVirtual[static_cast<size_t>(x)] != kNone) return std::nullopt;
  return static_cast<unsigned>(x);
}

}  // namespace tolvo::helper
