#include "stt/frame/run.h"

#include "stt/file/file_mode.h"
#include "stt/file/legacy.h"
#include "stt/file/serve_mode.h"
#include "stt/frame/model_assets.h"
#include "stt/frame/output.h"
#include "stt/frame/status.h"
#include "stt/live/stdin_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tolvo::stt {

namespace {

// The watchdog sleeps in steps no longer than this, so that a very large
// timeout never overflows the clock's representation.
constexpr double kWatchdogStepSeconds = 86400.0;

bool existsAt(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string watchdogMessage(double timeout) {
  return "watchdog timeout after " + describeDouble(timeout) + "s";
}

void startWatchdog(double timeout) {
  std::thread([timeout] {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= timeout) break;
      const double step = std::min(timeout - elapsed, kWatchdogStepSeconds);
      std::this_thread::sleep_for(std::chrono::duration<double>(step));
    }
    Out::fail(8, watchdogMessage(timeout));
  }).detach();
}

void run(const Config& config, Platform& platform) {
  if (config.mode != "serve" && config.timeout > 0) startWatchdog(config.timeout);

  if (config.legacy) {
    if (!config.path) Out::fail(2, kLegacyUsage);
    legacyTranscribe(config, *config.path, platform);
  }

  if (config.mode != "status" && !platform.engine.isAvailable()) Out::fail(3, kUnavailable);

  std::thread([&config, &platform] { runMode(config, platform); }).detach();
  // The main thread only keeps the process alive; every mode ends it.
  for (;;) ::pause();
}

void runMode(const Config& config, Platform& platform) {
  if (config.mode == "status") status(config, platform);
  if (config.mode == "ensure") ensureMode(config, platform);
  if (config.mode == "stdin") modernStdin(config, platform);
  if (config.mode == "serve") modernServe(config, platform);
  if (!config.path) Out::fail(2, kUsage);
  if (!existsAt(*config.path)) Out::fail(2, "file not found: " + *config.path);
  modernFile(config, *config.path, platform);
}

}  // namespace tolvo::stt
