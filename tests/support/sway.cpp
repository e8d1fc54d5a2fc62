#include "tests/support/sway.h"

#include "tests/support/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvo::test {

namespace {

constexpr uid_t kUnprivileged = 65534;
const std::vector<std::string> kAsUnprivileged = {"/usr/bin/setpriv", "--reuid=65534",
                                                  "--regid=65534", "--clear-groups"};
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(20);

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool asRoot() { return geteuid() == 0; }

// Hands a file of the session to sway's user; a test run as that user
// owns it already.
void giveToSessionUser(const std::string& path) {
  if (asRoot() && chown(path.c_str(), kUnprivileged, kUnprivileged) != 0) {
    throw std::runtime_error("sway: cannot hand " + path + " to user 65534");
  }
}

}  // namespace

HeadlessSway::HeadlessSway(const Options& options) {
  // A short path: socket paths longer than 107 bytes fail.
  std::string pattern = "/tmp/tsw-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("sway: mkdtemp failed");
  dir_ = pattern;
  giveToSessionUser(dir_);
  chmod(dir_.c_str(), 0700);
  const std::string config = dir_ + "/config";
  {
    std::ofstream out(config);
    out << (options.xwayland ? "xwayland force\n" : "xwayland disable\n");
    out << "default_border none\nfocus_follows_mouse no\n";
    // Makes XWayland's display number known to the test.
    if (options.xwayland) out << "exec sh -c 'echo \"$DISPLAY\" > " << dir_ << "/display'\n";
  }
  giveToSessionUser(config);
  const std::string log = dir_ + "/sway.log";
  pid_ = startDaemon(
      asSessionUser({"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY", "-u", "SWAYSOCK",
                     "/bin/sh", "-c", "exec sway -c \"$0\" 2>\"$1\"", config, log}),
      {"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "WLR_BACKENDS=headless",
       "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "XKB_DEFAULT_LAYOUT=" + options.layout});
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) wayland_ = name;
      if (name.rfind("sway-ipc.", 0) == 0) swaySock_ = entry.path().string();
    }
    if (options.xwayland) {
      xDisplay_ = readFile(dir_ + "/display");
      while (!xDisplay_.empty() && xDisplay_.back() == '\n') xDisplay_.pop_back();
    }
    if (!wayland_.empty() && !swaySock_.empty() && (!options.xwayland || !xDisplay_.empty())) {
      return;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  const std::string why = "headless sway did not start (is the sway package installed?): " + this->log();
  stopProcess(pid_);
  std::filesystem::remove_all(dir_);
  throw std::runtime_error(why);
}

HeadlessSway::~HeadlessSway() {
  stopProcess(pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string HeadlessSway::log() const { return readFile(dir_ + "/sway.log"); }

EnvChanges HeadlessSway::clientEnv() const {
  EnvChanges env{{"XDG_RUNTIME_DIR", dir_}, {"WAYLAND_DISPLAY", wayland_}, {"SWAYSOCK", swaySock_}};
  env["DISPLAY"] = xDisplay_.empty() ? std::nullopt : std::optional<std::string>(xDisplay_);
  return env;
}

void HeadlessSway::enterSession() const {
  for (const auto& [name, value] : clientEnv()) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

std::string HeadlessSway::command(const std::string& command) const {
  const auto r = run({"/usr/bin/swaymsg", "--", command}, "", clientEnv(), std::chrono::seconds(20));
  if (r.status != 0) throw std::runtime_error("swaymsg " + command + " failed: " + r.out + r.err);
  return r.out;
}

std::vector<std::string> HeadlessSway::asSessionUser(std::vector<std::string> argv) const {
  if (asRoot()) argv.insert(argv.begin(), kAsUnprivileged.begin(), kAsUnprivileged.end());
  return argv;
}

std::string HeadlessSway::readableCopy(const std::string& path) const {
  const std::filesystem::path folder = std::filesystem::path(dir_) / "files";
  const std::filesystem::path copy = folder / std::filesystem::path(path).filename();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) {
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    throw std::runtime_error("sway: cannot copy " + path + " for the session: " + ec.message());
  }
  giveToSessionUser(folder.string());
  giveToSessionUser(copy.string());
  return copy.string();
}

}  // namespace tolvo::test
