#pragma once
// The reading side shared by the test clients that log what they receive,
// one line at a time on standard output (typing_window, wayland_key_window,
// typing_gtk_entry.py): the child process, the text and the key events seen
// so far, and the loops that read until the text is there, until the child
// falls quiet, or until the next key. Each client's class parses its own
// lines (take) and keeps its own timeouts.

#include "tests/support/process.h"

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::test {

// The key type of a client that reports only its text.
struct NoKey {};

template <class Key = NoKey>
class LoggedWindow {
 public:
  virtual ~LoggedWindow() = default;

 protected:
  // When the text read so far counts as there, so that only a short
  // settling wait follows: once as long as the expected text (a window that
  // logs each key's text), or once equal to it (a field that logs its whole
  // text after every change).
  enum class Enough { kAsLong, kEqual };

  // Parses one line of the child's output into text_ and keys_.
  virtual void take(const std::string& line) = 0;

  void start(const std::vector<std::string>& argv, const EnvChanges& env) {
    child_ = std::make_unique<Child>(argv, env);
  }

  // Reads until the child says "ready", each line within `timeout`; a line
  // before it is accepted only when `early` takes it. Otherwise throws
  // `failure`, the line and what the child wrote on standard error.
  void awaitReady(std::chrono::milliseconds timeout, const std::string& failure,
                  const std::function<bool(const std::string&)>& early = {}) {
    for (;;) {
      const auto line = child_->readLine(timeout);
      if (line == "ready") return;
      if (!line || !early || !early(*line)) {
        throw std::runtime_error(failure + ": " + line.value_or("(nothing)") + " " +
                                 child_->errSoFar());
      }
    }
  }

  // Reads until nothing comes for `settle` once the text is there as
  // `enough` says, or for `quiet` before; returns the text.
  std::string readTextUntil(const std::string& expected, Enough enough,
                            std::chrono::milliseconds quiet, std::chrono::milliseconds settle) {
    for (;;) {
      const bool there =
          enough == Enough::kAsLong ? text_.size() >= expected.size() : text_ == expected;
      const auto line = child_->readLine(there ? settle : quiet);
      if (!line) return text_;
      take(*line);
    }
  }

  // Reads until `atLeast` keys are in (each line within `eachWithin`, so
  // that a slow child cannot look quiet), then until nothing comes for
  // `quiet`; returns every key.
  const std::vector<Key>& readKeysUntilQuiet(
      std::chrono::milliseconds quiet, size_t atLeast = 0,
      std::chrono::milliseconds eachWithin = std::chrono::milliseconds(0)) {
    while (keys_.size() < atLeast) {
      const auto line = child_->readLine(eachWithin);
      if (!line) return keys_;
      take(*line);
    }
    while (const auto line = child_->readLine(quiet)) take(*line);
    return keys_;
  }

  // Reads until one more key is in, each line within `timeout`; false when
  // a line did not come.
  bool readNextKey(std::chrono::milliseconds timeout) {
    const size_t before = keys_.size();
    while (keys_.size() == before) {
      const auto line = child_->readLine(timeout);
      if (!line) return false;
      take(*line);
    }
    return true;
  }

  pid_t pid() const { return child_->pid(); }

  // Adds a key event of a window whose press lines end in the text the
  // press typed, in hex ("c3a9"; "-" for none): for a press, that text is
  // read from `rest` into the key and added to the text.
  void addKey(Key key, std::istream& rest) {
    if (key.down) {
      std::string hex;
      rest >> hex;
      for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        key.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      text_ += key.text;
    }
    keys_.push_back(std::move(key));
  }

  std::unique_ptr<Child> child_;
  std::string text_;
  std::vector<Key> keys_;
};

}  // namespace tolvo::test
