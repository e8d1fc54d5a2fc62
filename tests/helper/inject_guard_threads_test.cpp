// The keymap guard under concurrency: an ending signal that arrives in the
// middle of a section waits for it to end, while another thread keeps
// taking sections, and the process then ends by that signal.

#include "helper/inject/x11_keymap_guard.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace tolvo::helper;

TEST(KeymapGuard, AnEndingSignalEndsTheProcessWhileSectionsComeAndGo) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const auto r = tolvo::test::inChild([signal] {
      ::signal(signal, SIG_DFL);  // as a host starts the helper
      X11KeymapGuard& guard = X11KeymapGuard::instance();
      std::atomic<bool> started{false};
      // Changes that are undone within their section: the record is empty
      // whenever the restorer gets it, so it has nothing to put back.
      std::thread changer([&] {
        for (unsigned i = 0;; ++i) {
          auto section = guard.section();
          section.record.heldKeys.insert(8 + i % 200);
          section.record.boundRows.push_back({8 + i % 200, {0x41}});
          started = true;
          section.record.heldKeys.clear();
          section.record.boundRows.clear();
        }
      });
      while (!started) std::this_thread::yield();
      {
        // The signal comes in the middle of a section: the restorer waits
        // for it, so this line is still written.
        auto section = guard.section();
        ::kill(::getpid(), signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fputs("section ended\n", stdout);
        std::fflush(stdout);
      }
      changer.join();  // never returns: the signal ends the process
    });
    EXPECT_EQ(r.out, "section ended\n");
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
  }
}

}  // namespace
