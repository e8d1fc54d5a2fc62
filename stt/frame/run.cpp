#include "stt/frame/run.h"

#include "common/about.h"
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

constexpr const char* kProgram = "tolvo-stt";

// The --help text: every mode and option, one line each.
constexpr const char* kHelp =
    "usage: tolvo-stt [OPTIONS] FILE | --stdin | --serve | --status | --ensure-model\n"
    "Every line on standard output is a JSON object; a failure is {\"code\":\"N\",...,\"type\":\"error\"} with status N.\n"
    "modes:\n"
    "  FILE              transcribe one audio file (any format libsndfile reads, at most one hour)\n"
    "  --stdin           transcribe raw 16-bit mono samples from standard input: partial, final, done lines\n"
    "  --serve           load the model once, then transcribe one file path per input line\n"
    "  --status          report the supported and installed locales (never uses the network)\n"
    "  --ensure-model    install the model of the locale if it is missing: progress lines, then ready\n"
    "  --legacy FILE     transcribe the file with the one-shot recognizer (pocketsphinx)\n"
    "options:\n"
    "  --locale ID       the locale to recognise (default en-US; the neural model has one per language)\n"
    "  --rate N          sample rate of the --stdin samples in Hz (default 16000)\n"
    "  --timeout S       end any job but --serve after S seconds, status 8 (default 120; 0: never,\n"
    "                    for a first download: --ensure-model --timeout 0)\n"
    "  --no-download     never download a missing model (status 5 instead)\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "environment:\n"
    "  TOLVO_STT_ENGINE  whisper (the neural recognizer, the default), pocketsphinx (offline, nothing\n"
    "                    to download) or server (TOLVO_STT_URL); unset: server when TOLVO_STT_URL is set\n"
    "  TOLVO_STT_MODEL   the neural model: a hub repository (default openai/whisper-base) or a folder\n"
    "  TOLVO_STT_THREADS at most this many threads for the neural model (default: every core)\n"
    "  HF_HUB_CACHE, HF_HOME, HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE, HF_HUB_DOWNLOAD_TIMEOUT\n"
    "                    where the hub's files are kept and fetched from (~/.cache/huggingface/hub)\n"
    "  TOLVO_STT_URL, TOLVO_STT_SERVER_MODEL  a local whisper server\n"
    "  TOLVO_STT_MODELS  pocketsphinx's models (default /usr/share/pocketsphinx/model); TOLVO_DEBUG\n"
    "  see tolvo-stt(1)\n";

bool existsAt(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

bool writeHelpOrVersion(const std::vector<std::string>& args) {
  switch (aboutRequest(args)) {
    case AboutRequest::help:
      Out::text(kHelp);
      return true;
    case AboutRequest::version:
      Out::text(versionText(kProgram));
      return true;
    case AboutRequest::none:
      break;
  }
  return false;
}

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

  if (config.mode != "status" && !platform.engine.isAvailable()) {
    const auto reason = platform.engine.unavailableReason();
    Out::fail(3, std::string(kUnavailable) + (reason ? " (" + *reason + ")" : std::string()));
  }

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
