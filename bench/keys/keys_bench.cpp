// Benchmark of `tolvo-helper keys` on a private Xvfb.
//
// Latency: one key event at a time is posted with XTest and flushed; the
// time until its line arrives on the helper's standard output is measured,
// for 1000 keys (2000 events, press and release). The X round trip of the
// same connection (XSync) is measured alongside as the scale of the
// machine at that moment.
//
// Swallowed key: a focused test window (tests/key_window) logs the key
// events and focus changes it receives while a swallowed key is pressed
// and released 200 times. The stream keeps X's keyboard grab from the
// press to the release, so the window gets no key event of it and is out
// of focus (NotifyGrab to NotifyUngrab) for the hold; the bench reports
// the events that reached the window, the focus gap beside the hold as
// posted, and the post -> line latency of the swallowed key's press beside
// that of an ordinary key (the cost of swallowing per press).
//
// Memory: 1,000,000 key events are posted while nothing reads the
// stream's output, so every line waits in the emit queue; then the output
// is read to the pong of a ping sent after the burst. The helper's
// resident memory before the burst, its peak (VmHWM), and its resident
// memory once the queue has drained. And the peak while one 100 MB control
// line (skipped whole) is read.
//
// Rate: key events are posted at a fixed rate for one second (at least
// 5000 events) while a reader thread collects the lines; a rate passes when
// every line arrives, in order. The rate doubles until one fails or the
// poster cannot go faster.

#include "bench/lib/summary_row.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using tolvo::test::Child;

namespace {

constexpr int kLatencyKeys = 1000;
constexpr int kFocusPresses = 200;
constexpr int kMinRateEvents = 5000;
constexpr double kRateSeconds = 1.0;
constexpr double kFirstRate = 1000;   // events per second
constexpr double kMaxRate = 512000;
// X keycodes of a..z on the home rows and above: distinct codes, so a
// reordered line shows.
constexpr unsigned kKeycodes[] = {24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
                                  38, 39, 40, 41, 42, 43, 44, 45, 46};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stream {
  std::unique_ptr<Child> child;
  explicit Stream(const std::string& helper, const std::string& display) {
    child = std::make_unique<Child>(std::vector<std::string>{helper, "keys"},
                                    tolvo::test::EnvChanges{{"DISPLAY", display}});
    const auto ready = child->readLine(std::chrono::seconds(10));
    if (!ready || ready->find("ready") == std::string::npos) {
      std::fprintf(stderr, "keys did not start: %s\n", child->errSoFar().c_str());
      std::exit(1);
    }
  }
};

// A "Name:   N kB" field of /proc/PID/status, in kB; -1 when absent.
long statusKb(pid_t pid, const char* field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::atol(line + std::strlen(field));
  }
  std::fclose(f);
  return kb;
}

// The code a posted X keycode is reported with: the helper's own answer for
// it, learnt on first sight.
int reportedCode(const std::string& line) {
  return nlohmann::json::parse(line)["code"].get<int>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: keys_bench <tolvo-helper> <key_window>\n");
    return 2;
  }
  const std::string helper = argv[1];
  const std::string keyWindow = argv[2];
  // Keep fds 3 and 4 taken while Xvfb starts (its -displayfd pipe must not
  // land on them).
  const int held[2] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
  tolvo::test::Xvfb x;
  for (const int fd : held) ::close(fd);
  Display* dpy = XOpenDisplay(x.display().c_str());
  if (!dpy) {
    std::fprintf(stderr, "cannot open %s\n", x.display().c_str());
    return 1;
  }

  // ---- latency ----
  {
    Stream s(helper, x.display());
    std::vector<double> latency, roundTrip;
    for (int i = 0; i < kLatencyKeys; ++i) {
      const unsigned kc = kKeycodes[i % std::size(kKeycodes)];
      for (const bool down : {true, false}) {
        const auto t0 = Clock::now();
        XSync(dpy, False);
        roundTrip.push_back(micros(Clock::now() - t0));
        const auto t1 = Clock::now();
        XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime);
        XFlush(dpy);
        const auto line = s.child->readLine(std::chrono::seconds(5));
        if (!line) {
          std::fprintf(stderr, "a key line did not come\n");
          return 1;
        }
        latency.push_back(micros(Clock::now() - t1));
      }
    }
    std::printf("| measure | median | p99 |\n|---|---|---|\n");
    std::printf("| key post -> line (%zu events), us | %.0f | %.0f |\n", latency.size(),
                percentile(latency, 0.5), percentile(latency, 0.99));
    std::printf("| X round trip (XSync), us | %.0f | %.0f |\n", percentile(roundTrip, 0.5),
                percentile(roundTrip, 0.99));
    std::printf("| ratio post->line / round trip | %.1f | |\n",
                percentile(latency, 0.5) / percentile(roundTrip, 0.5));
    tolvo::bench::summaryRow("key post -> its line, median (us)", percentile(latency, 0.5),
                             "X round trip (XSync) of the same connection",
                             percentile(roundTrip, 0.5));
    s.child->closeStdin();
    s.child->wait(std::chrono::seconds(5));
  }

  // ---- a swallowed key: what the window gets, the focus gap, the cost ----
  {
    Child window({keyWindow}, tolvo::test::EnvChanges{{"DISPLAY", x.display()}});
    if (window.readLine(std::chrono::seconds(10)) != "ready") {
      std::fprintf(stderr, "key_window did not start: %s\n", window.errSoFar().c_str());
      return 1;
    }
    Stream s(helper, x.display());
    s.child->write("swallow 61\n");
    (void)s.child->readLine(std::chrono::seconds(5));
    constexpr unsigned kAltR = 108, kSpace = 65;
    constexpr auto kHold = std::chrono::milliseconds(20);
    std::vector<double> gaps, holds, swallowedLatency, plainLatency;
    int keyEvents = 0;
    const auto pressToLine = [&](unsigned kc, std::vector<double>& into) {
      const auto t = Clock::now();
      XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
      XFlush(dpy);
      if (!s.child->readLine(std::chrono::seconds(5))) return false;
      into.push_back(micros(Clock::now() - t));
      return true;
    };
    for (int i = 0; i < kFocusPresses; ++i) {
      if (!pressToLine(kAltR, swallowedLatency)) return 1;
      const auto pressed = Clock::now();
      std::this_thread::sleep_for(kHold);
      XTestFakeKeyEvent(dpy, kAltR, False, CurrentTime);
      XFlush(dpy);
      holds.push_back(micros(Clock::now() - pressed));
      (void)s.child->readLine(std::chrono::seconds(5));  // the up line
      if (!pressToLine(kSpace, plainLatency)) return 1;
      XTestFakeKeyEvent(dpy, kSpace, False, CurrentTime);
      XFlush(dpy);
      (void)s.child->readLine(std::chrono::seconds(5));
      long long out = -1, in = -1;
      // The window's lines up to the release of the space.
      for (;;) {
        const auto line = window.readLine(std::chrono::seconds(5));
        if (!line) {
          std::fprintf(stderr, "the window did not report the space\n");
          return 1;
        }
        long long t = 0;
        int mode = 0;
        unsigned kc = 0;
        if (std::sscanf(line->c_str(), "focus-out %d %lld", &mode, &t) == 2) out = t;
        if (std::sscanf(line->c_str(), "focus-in %d %lld", &mode, &t) == 2) in = t;
        if (std::sscanf(line->c_str(), "down %u", &kc) == 1 && kc == kAltR) ++keyEvents;
        if (std::sscanf(line->c_str(), "up %u", &kc) == 1 && kc == kAltR) ++keyEvents;
        if (std::sscanf(line->c_str(), "up %u", &kc) == 1 && kc == kSpace) break;
      }
      if (out >= 0 && in >= 0) gaps.push_back(static_cast<double>(in - out));
    }
    std::printf("| swallowed key press -> line, us | %.0f | %.0f |\n",
                percentile(swallowedLatency, 0.5), percentile(swallowedLatency, 0.99));
    std::printf("| ordinary key press -> line, us | %.0f | %.0f |\n",
                percentile(plainLatency, 0.5), percentile(plainLatency, 0.99));
    std::printf("| hold as posted, us | %.0f | %.0f |\n", percentile(holds, 0.5),
                percentile(holds, 0.99));
    if (!gaps.empty()) {
      std::printf("| window out of focus per swallowed press, us | %.0f | %.0f |\n",
                  percentile(gaps, 0.5), percentile(gaps, 0.99));
    }
    tolvo::bench::summaryRow("swallowed key press -> its line, median (us)",
                             percentile(swallowedLatency, 0.5), "an ordinary key (Space)",
                             percentile(plainLatency, 0.5));
    std::printf("\nswallowed key: %d presses, %d of its key events reached the window, "
                "%zu focus-out/in pairs\n\n",
                kFocusPresses, keyEvents, gaps.size());
    s.child->closeStdin();
    s.child->wait(std::chrono::seconds(5));
    window.closeStdin();
    window.wait(std::chrono::seconds(5));
  }

  // ---- memory for a 100 MB control line ----
  {
    Stream s(helper, x.display());
    const long before = statusKb(s.child->pid(), "VmRSS:");
    const std::string chunk(1 << 20, '7');
    s.child->write("swallow ");
    for (int i = 0; i < 100; ++i) s.child->write(chunk);
    s.child->write("\nping\n");
    const auto pong = s.child->readLine(std::chrono::seconds(60));
    if (!pong || pong->find("pong") == std::string::npos) {
      std::fprintf(stderr, "no pong after the long line\n");
      return 1;
    }
    const long peak = statusKb(s.child->pid(), "VmHWM:");
    std::printf("| memory, one 100 MB control line | MB | ratio to before |\n|---|---|---|\n");
    std::printf("| resident before | %.1f | 1.0 |\n", before / 1024.0);
    std::printf("| peak (VmHWM) | %.1f | %.2f |\n\n", peak / 1024.0,
                static_cast<double>(peak) / before);
    s.child->closeStdin();
    s.child->wait(std::chrono::seconds(5));
  }

  // ---- memory after a burst ----
  {
    Stream s(helper, x.display());
    const long before = statusKb(s.child->pid(), "VmRSS:");
    constexpr int kBurstEvents = 1000000;
    for (int i = 0; i < kBurstEvents; ++i) {
      const unsigned kc = kKeycodes[(i / 2) % std::size(kKeycodes)];
      XTestFakeKeyEvent(dpy, kc, i % 2 == 0 ? True : False, CurrentTime);
      if (i % 1000 == 999) XSync(dpy, False);
    }
    XSync(dpy, False);
    // Every key line, then the pong of a ping sent after them: the queue
    // is empty once the pong is read.
    long lines = 0;
    bool pinged = false;
    for (;;) {
      const auto line = s.child->readLine(std::chrono::seconds(30));
      if (!line) {
        std::fprintf(stderr, "the stream stopped after %ld lines\n", lines);
        return 1;
      }
      if (line->find("pong") != std::string::npos) break;
      if (++lines == kBurstEvents && !pinged) {
        s.child->write("ping\n");
        pinged = true;
      }
    }
    // The queue gives its memory back right after its last line; a moment
    // for that to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long peak = statusKb(s.child->pid(), "VmHWM:");
    const long after = statusKb(s.child->pid(), "VmRSS:");
    std::printf("| memory, %d events (%ld lines) | MB | ratio to before |\n|---|---|---|\n",
                kBurstEvents, lines);
    std::printf("| resident before the burst | %.1f | 1.0 |\n", before / 1024.0);
    std::printf("| peak (VmHWM) | %.1f | %.1f |\n", peak / 1024.0,
                static_cast<double>(peak) / before);
    std::printf("| resident after it drained | %.1f | %.2f |\n\n", after / 1024.0,
                static_cast<double>(after) / before);
    std::fflush(stdout);
    s.child->closeStdin();
    s.child->wait(std::chrono::seconds(5));
  }

  // ---- sustained rate ----
  std::printf(
      "\n| events/s asked | events/s posted | lines/s delivered | lines | in order |\n"
      "|---|---|---|---|---|\n");
  double best = 0;
  for (double rate = kFirstRate; rate <= kMaxRate; rate *= 2) {
    const int events = std::max(kMinRateEvents, static_cast<int>(rate * kRateSeconds)) & ~1;
    Stream s(helper, x.display());
    std::vector<int> got;
    got.reserve(events);
    Clock::time_point lastLine;
    std::thread reader([&] {
      while (got.size() < static_cast<size_t>(events)) {
        const auto line = s.child->readLine(std::chrono::seconds(3));
        if (!line) break;
        lastLine = Clock::now();
        got.push_back(reportedCode(*line) * 2 + (line->find("\"down\"") != std::string::npos));
      }
    });
    std::vector<unsigned> posted;
    const auto start = Clock::now();
    const auto step = std::chrono::duration<double>(1.0 / rate);
    for (int i = 0; i < events; ++i) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(step * i);
      while (Clock::now() < due) {
      }
      const unsigned kc = kKeycodes[(i / 2) % std::size(kKeycodes)];
      XTestFakeKeyEvent(dpy, kc, i % 2 == 0 ? True : False, CurrentTime);
      XFlush(dpy);
    }
    XSync(dpy, False);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    // The expected sequence, in the helper's codes, from the first lap.
    bool inOrder = got.size() == static_cast<size_t>(events);
    std::vector<int> lap(std::size(kKeycodes) * 2, -1);
    for (size_t i = 0; inOrder && i < got.size(); ++i) {
      const size_t slot = i % lap.size();
      const bool down = i % 2 == 0;
      if ((got[i] & 1) != (down ? 1 : 0)) inOrder = false;
      if (lap[slot] < 0) lap[slot] = got[i];
      if (got[i] != lap[slot]) inOrder = false;
    }
    const double achieved = events / seconds;
    const double delivered = got.size() / std::chrono::duration<double>(lastLine - start).count();
    std::printf("| %.0f | %.0f | %.0f | %zu | %s |\n", rate, achieved, delivered, got.size(),
                inOrder ? "yes" : "NO");
    std::fflush(stdout);
    s.child->closeStdin();
    s.child->wait(std::chrono::seconds(5));
    if (!inOrder) break;
    best = std::min(achieved, delivered);
    if (achieved < rate * 0.9) break;  // the poster itself is the limit
  }
  std::printf("\nhighest sustained rate with every line in order: %.0f events/s\n", best);
  tolvo::bench::summaryRow("highest sustained key rate, every line in order (events/s)", best, "",
                           NAN, "higher");
  XCloseDisplay(dpy);
  return 0;
}
