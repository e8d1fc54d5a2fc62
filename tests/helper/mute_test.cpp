// "mute on" / "mute off" against a scripted output device, and against a
// private PulseAudio server with a null sink.

#include "helper/mute/mute.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace tolvo::helper;
using nlohmann::json;

// A scripted output device: what the sound system answers, and what was set.
struct FakeAudio : AudioHardware {
  std::optional<uint32_t> device = 7;
  bool muteSettable = true, volumeSettable = true;
  std::optional<bool> muted = false;
  std::optional<float> volume = 0.6f;
  bool setFails = false;
  std::vector<std::string> calls;

  std::optional<std::string> name = "alsa_output.analog-stereo";
  std::optional<uint32_t> defaultOutputDevice() override { return device; }
  std::optional<std::string> deviceName(uint32_t) override { return name; }
  bool settable(uint32_t, AudioProperty p) override {
    return p == AudioProperty::mute ? muteSettable : volumeSettable;
  }
  std::optional<bool> getMute(uint32_t) override { return muted; }
  bool setMute(uint32_t, bool m) override {
    calls.push_back(std::string("setMute ") + (m ? "1" : "0"));
    if (!muteSettable || setFails) return false;
    muted = m;
    return true;
  }
  std::optional<float> getVolume(uint32_t) override { return volume; }
  bool setVolume(uint32_t, float v) override {
    calls.push_back("setVolume " + std::to_string(v));
    if (!volumeSettable || setFails) return false;
    volume = std::clamp(v, 0.0f, 1.0f);
    return true;
  }
};

class Mute : public ::testing::Test {
 protected:
  tolvo::test::TempDir dir;
  std::string path = dir.path() + "/Tolvo/mute-state.json";
  FakeAudio audio;

  json answer(const MuteOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<Answer>(o)) << std::get<std::string>(o);
    return std::holds_alternative<Answer>(o) ? std::get<Answer>(o) : json();
  }
  std::string error(const MuteOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<std::string>(o));
    return std::holds_alternative<std::string>(o) ? std::get<std::string>(o) : "";
  }
  std::string fileText() {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(dir.path() + "/Tolvo");
    std::ofstream(path) << text;
  }
};

TEST_F(Mute, OnThenOffWithAMuteSwitch) {
  EXPECT_EQ(answer(muteOnOutcome(audio, path)),
            json({{"ok", true}, {"wasMuted", false}, {"saved", true}, {"method", "mute"}}));
  EXPECT_EQ(audio.muted, true);
  const std::string text = fileText();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const json state = json::parse(text);
  EXPECT_EQ(state["wasMuted"], false);
  EXPECT_EQ(state["device"], 7);
  EXPECT_EQ(state["sink"], "alsa_output.analog-stereo");
  EXPECT_EQ(state["method"], "mute");
  EXPECT_EQ(state["volume"].get<double>(), static_cast<double>(0.6f));
  EXPECT_NE(text.find("\"volume\":0.6000000238418579"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(state["savedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  EXPECT_EQ(answer(muteOffOutcome(audio, path)),
            json({{"ok", true}, {"restored", true}, {"wasMuted", false}}));
  EXPECT_EQ(audio.muted, false);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Mute, TheUsersOwnMutingSurvives) {
  audio.muted = true;
  EXPECT_EQ(answer(muteOnOutcome(audio, path))["wasMuted"], true);
  EXPECT_EQ(answer(muteOffOutcome(audio, path)),
            json({{"ok", true}, {"restored", true}, {"wasMuted", true}}));
  EXPECT_EQ(audio.muted, true);
}

TEST_F(Mute, TwiceOnKeepsTheFirstState) {
  answer(muteOnOutcome(audio, path));
  const std::string first = fileText();
  EXPECT_EQ(answer(muteOnOutcome(audio, path)),
            json({{"ok", true}, {"wasMuted", false}, {"saved", false}, {"method", "mute"}}));
  EXPECT_EQ(fileText(), first);
  EXPECT_EQ(answer(muteOffOutcome(audio, path))["wasMuted"], false);
  EXPECT_EQ(audio.muted, false);
}

TEST_F(Mute, ByVolumeWhenThereIsNoMuteSwitch) {
  audio.muteSettable = false;
  audio.muted = std::nullopt;
  EXPECT_EQ(answer(muteOnOutcome(audio, path)),
            json({{"ok", true}, {"wasMuted", false}, {"saved", true}, {"method", "volume"}}));
  EXPECT_EQ(audio.volume, 0.0f);
  EXPECT_EQ(json::parse(fileText())["method"], "volume");
  EXPECT_EQ(answer(muteOffOutcome(audio, path)),
            json({{"ok", true}, {"restored", true}, {"wasMuted", false}}));
  EXPECT_EQ(audio.volume, 0.6f);
}

TEST_F(Mute, StoredVolumesOutsideTheRangeAreClamped) {
  struct Case {
    const char* volume;
    float expected;
  } cases[] = {{"1.5", 1.0f}, {"-3", 0.0f}, {"1e300", 1.0f}, {"-1e300", 0.0f}, {"0.25", 0.25f}};
  for (const auto& c : cases) {
    audio.muteSettable = false;
    writeFile(std::string(R"({"wasMuted":false,"method":"volume","volume":)") + c.volume + "}");
    EXPECT_EQ(answer(muteOffOutcome(audio, path))["restored"], true) << c.volume;
    EXPECT_EQ(audio.volume, c.expected) << c.volume;
  }
}

TEST_F(Mute, OffWithoutAUsableState) {
  audio.device = std::nullopt;  // no device access is needed
  EXPECT_EQ(answer(muteOffOutcome(audio, path)), json({{"ok", true}, {"restored", false}}));
  for (const char* corrupt : {"not json", "[1,2]", "", "{\"wasMuted\":"}) {
    writeFile(corrupt);
    EXPECT_EQ(answer(muteOffOutcome(audio, path)), json({{"ok", true}, {"restored", false}}));
    EXPECT_EQ(fileText(), corrupt);  // left where it is
  }
  // A corrupt file is replaced by the next "mute on".
  audio.device = 7;
  EXPECT_EQ(answer(muteOnOutcome(audio, path))["saved"], true);
  EXPECT_EQ(json::parse(fileText())["method"], "mute");
}

TEST_F(Mute, FallsBackToTheVolumeWhenTheSwitchIsGone) {
  writeFile(R"({"wasMuted":false,"method":"mute","volume":0.4})");
  audio.muteSettable = false;
  EXPECT_EQ(answer(muteOffOutcome(audio, path))["restored"], true);
  EXPECT_EQ(audio.volume, 0.4f);
  // With the user's muting recorded, a volume cannot stand in for it.
  writeFile(R"({"wasMuted":true,"method":"mute","volume":0.4})");
  EXPECT_EQ(error(muteOffOutcome(audio, path)), "Could not restore the output device");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Mute, DefaultsOfAnIncompleteState) {
  // No method means "mute"; a non-boolean wasMuted means false.
  audio.muted = true;
  writeFile(R"({"wasMuted":"yes","method":3})");
  EXPECT_EQ(answer(muteOffOutcome(audio, path)),
            json({{"ok", true}, {"restored", true}, {"wasMuted", false}}));
  EXPECT_EQ(audio.muted, false);
  // Method "volume" with no stored volume cannot restore, but still sets the switch back.
  audio.muted = true;
  writeFile(R"({"wasMuted":false,"method":"volume"})");
  EXPECT_EQ(error(muteOffOutcome(audio, path)), "Could not restore the output device");
  EXPECT_EQ(audio.muted, false);
}

TEST_F(Mute, Failures) {
  FakeAudio noDevice;
  noDevice.device = std::nullopt;
  EXPECT_EQ(error(muteOnOutcome(noDevice, path)), "No default output device");
  writeFile(R"({"wasMuted":false})");
  EXPECT_EQ(error(muteOffOutcome(noDevice, path)), "No default output device");
  EXPECT_TRUE(std::filesystem::exists(path));  // kept for a later try
  std::filesystem::remove(path);

  FakeAudio fixed;
  fixed.muteSettable = fixed.volumeSettable = false;
  EXPECT_EQ(error(muteOnOutcome(fixed, path)), "The output device cannot be muted");
  EXPECT_FALSE(std::filesystem::exists(path));

  FakeAudio broken;
  broken.setFails = true;
  EXPECT_EQ(error(muteOnOutcome(broken, path)), "Could not mute the output device");
  EXPECT_TRUE(std::filesystem::exists(path));  // the state stays
}

TEST_F(Mute, AnUnwritableStateDoesNotStopMuting) {
  const std::string blocked = dir.path() + "/file/Tolvo/mute-state.json";
  std::ofstream(dir.path() + "/file") << "a file where the folder should be";
  EXPECT_EQ(answer(muteOnOutcome(audio, blocked)),
            json({{"ok", true}, {"wasMuted", false}, {"saved", false}, {"method", "mute"}}));
  EXPECT_EQ(audio.muted, true);
  EXPECT_EQ(answer(muteOffOutcome(audio, blocked)), json({{"ok", true}, {"restored", false}}));
}

TEST_F(Mute, UnreadableVolumeAndNameAreNotStored) {
  audio.volume = std::nullopt;
  audio.name = std::nullopt;
  answer(muteOnOutcome(audio, path));
  const json state = json::parse(fileText());
  EXPECT_FALSE(state.contains("volume"));
  EXPECT_FALSE(state.contains("sink"));
}

TEST_F(Mute, TheStateFolderIsPrivate) {
  const std::string deep = dir.path() + "/state/deeper/Tolvo/mute-state.json";
  answer(muteOnOutcome(audio, deep));
  for (const char* folder : {"/state", "/state/deeper", "/state/deeper/Tolvo"}) {
    const auto perms = std::filesystem::status(dir.path() + folder).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all) << folder;
  }
}

// What sits at the state path instead of a state file of this user. Each is
// "unreadable": "mute off" answers restored:false without touching the
// device or the thing, and "mute on" saves its own state in its place
// (through a symlink it never writes into the target). Every command must
// return: a FIFO with no writer, /dev/zero or a huge file must not block
// it or fill the memory (the whole test runs in a child, bounded).
TEST_F(Mute, OnlyARegularFileOfTheUserIsTrusted) {
  const std::string good = R"({"wasMuted":true,"method":"mute","volume":0.5})";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool trusted;
    // The case's file can only be made by root (a file of another owner).
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"good file", [&] { writeFile(good); }, true},
      {"good file at the size bound",
       [&] { writeFile(good + std::string(64 * 1024 - good.size(), ' ')); }, true},
      {"symlink to /dev/zero",
       [&] { std::filesystem::create_symlink("/dev/zero", path); }, false},
      {"symlink to a good file",
       [&] {
         std::ofstream(dir.path() + "/elsewhere.json") << good;
         std::filesystem::create_symlink(dir.path() + "/elsewhere.json", path);
       },
       false},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"directory", [&] { std::filesystem::create_directory(path); }, false},
      {"file beyond the size bound",
       [&] { writeFile(good + std::string(64 * 1024 + 1 - good.size(), ' ')); }, false},
      {"huge sparse file",
       [&] {
         writeFile(good);
         std::filesystem::resize_file(path, std::uintmax_t{8} << 30);
       },
       false},
      {"another user's file",
       [&] {
         writeFile(good);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
       },
       false, true},
  };
  std::string leftOut;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      leftOut += std::string(leftOut.empty() ? "" : ", ") + c.name;
      continue;
    }
    std::filesystem::remove_all(dir.path() + "/Tolvo");
    std::filesystem::create_directories(dir.path() + "/Tolvo");
    c.make();
    const auto kind = std::filesystem::symlink_status(path).type();

    audio = FakeAudio{};
    const auto off = tolvo::test::inChild(
        [&] {
          const auto o = muteOffOutcome(audio, path);
          std::cout << (std::holds_alternative<Answer>(o) ? json(std::get<Answer>(o)).dump()
                                                          : std::get<std::string>(o));
          std::cout << " calls " << audio.calls.size();
        },
        "", std::chrono::seconds(30));
    ASSERT_EQ(off.status, 0) << off.err;
    if (c.trusted) {
      EXPECT_EQ(off.out, R"({"ok":true,"restored":true,"wasMuted":true} calls 1)");
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    EXPECT_EQ(off.out, R"({"ok":true,"restored":false} calls 0)");
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind);  // left where it is

    const auto on = tolvo::test::inChild(
        [&] { std::cout << json(answer(muteOnOutcome(audio, path))).dump(); }, "",
        std::chrono::seconds(30));
    ASSERT_EQ(on.status, 0) << on.err;
    const bool replaceable = kind != std::filesystem::file_type::directory;
    EXPECT_EQ(json::parse(on.out), json({{"ok", true},
                                         {"wasMuted", false},
                                         {"saved", replaceable},
                                         {"method", "mute"}}));
    if (replaceable) {
      EXPECT_EQ(std::filesystem::symlink_status(path).type(),
                std::filesystem::file_type::regular);
      EXPECT_EQ(json::parse(fileText())["method"], "mute");
    }
  }
  std::ifstream elsewhere(dir.path() + "/elsewhere.json");
  std::stringstream kept;
  kept << elsewhere.rdbuf();
  EXPECT_EQ(kept.str(), good);  // a symlink's target is never written
  if (!leftOut.empty())
    GTEST_SKIP() << "every other case ran; only root can make the file of: " << leftOut;
}

TEST(MuteStatePath, FollowsXdgStateHome) {
  const auto keep = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  };
  const auto state = keep("XDG_STATE_HOME"), home = keep("HOME");
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_STATE_HOME", "/var/tmp/st", 1);
  EXPECT_EQ(muteStatePath(), "/var/tmp/st/Tolvo/mute-state.json");
  setenv("XDG_STATE_HOME", "relative/st", 1);  // not absolute: ignored
  EXPECT_EQ(muteStatePath(), "/home/someone/.local/state/Tolvo/mute-state.json");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(muteStatePath(), "/home/someone/.local/state/Tolvo/mute-state.json");
  restore("XDG_STATE_HOME", state);
  restore("HOME", home);
}

using tolvo::test::PulseServer;

TEST(MutePulseAudio, MutesAndRestoresTheDefaultSink) {
  tolvo::test::TempDir dir;
  PulseServer pulse(dir.path());
  ASSERT_EQ(pulse.pactl({"set-sink-volume", "test_null", "60%"}).status, 0);
  const tolvo::test::EnvChanges env = {{"PULSE_SERVER", pulse.server()},
                                       {"XDG_STATE_HOME", dir.path() + "/st"}};
  const auto helper = tolvo::test::binary("tolvo-helper");
  const auto on = tolvo::test::run({helper, "mute", "on"}, "", env);
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_EQ(json::parse(on.out),
            json({{"ok", true}, {"wasMuted", false}, {"saved", true}, {"method", "mute"}}));
  EXPECT_EQ(pulse.pactl({"get-sink-mute", "test_null"}).out, "Mute: yes\n");
  std::ifstream stateFile(dir.path() + "/st/Tolvo/mute-state.json");
  std::stringstream ss;
  ss << stateFile.rdbuf();
  const json state = json::parse(ss.str());
  EXPECT_NEAR(state["volume"].get<double>(), 0.6, 0.001);
  // The sink by its name too: its number may well be 0, a real sink here.
  EXPECT_EQ(state["sink"], "test_null");
  EXPECT_TRUE(state["device"].is_number_unsigned()) << state.dump();

  const auto off = tolvo::test::run({helper, "mute", "off"}, "", env);
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "{\"ok\":true,\"restored\":true,\"wasMuted\":false}\n");
  EXPECT_EQ(pulse.pactl({"get-sink-mute", "test_null"}).out, "Mute: no\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/st/Tolvo/mute-state.json"));
}

TEST(MutePulseAudio, SetVolumeClampsAndRefusesNotANumber) {
  tolvo::test::TempDir dir;
  PulseServer pulse(dir.path());
  setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  struct Case {
    float asked;
    bool ok;
    int after;  // the sink volume afterwards, in percent
  };
  const Case cases[] = {
      {0.25f, true, 25},
      {2.5f, true, 100},
      {-1.0f, true, 0},
      {std::numeric_limits<float>::infinity(), true, 100},
      {-std::numeric_limits<float>::infinity(), true, 0},
      // Not a number: nothing is set (no garbage volume from the conversion).
      {std::numeric_limits<float>::quiet_NaN(), false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_EQ(pulse.pactl({"set-sink-volume", "test_null", "60%"}).status, 0);
    PulseAudioHardware hw;
    const auto device = hw.defaultOutputDevice();
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(hw.setVolume(*device, c.asked), c.ok);
    const auto volume = pulse.pactl({"get-sink-volume", "test_null"}).out;
    std::smatch percent;
    ASSERT_TRUE(std::regex_search(volume, percent, std::regex(R"((\d+)%)"))) << volume;
    EXPECT_EQ(std::stoi(percent[1]), c.after) << volume;
  }
  unsetenv("PULSE_SERVER");
}

TEST(MutePulseAudio, NoServerMeansNoDevice) {
  tolvo::test::TempDir dir;
  const tolvo::test::EnvChanges env = {{"PULSE_SERVER", "unix:" + dir.path() + "/none"},
                                       {"XDG_STATE_HOME", dir.path()}};
  const auto on = tolvo::test::run({tolvo::test::binary("tolvo-helper"), "mute", "on"}, "", env);
  EXPECT_EQ(on.out, "{\"error\":\"No default output device\"}\n");
  EXPECT_EQ(on.status, 1);
  const auto off = tolvo::test::run({tolvo::test::binary("tolvo-helper"), "mute", "off"}, "", env);
  EXPECT_EQ(off.out, "{\"ok\":true,\"restored\":false}\n");
  EXPECT_EQ(off.status, 0);
}

}  // namespace
