#include "helper/context/atspi_accessibility.h"

#include "helper/context/ax_reads.h"
#include "helper/frame/output.h"

#include <atspi/atspi.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <set>

namespace tolvo::helper {

namespace {

using Clock = std::chrono::steady_clock;

// The focus search gives up after this many elements of one window: deep
// or huge trees (documents with thousands of cells) would otherwise eat
// the whole budget.
constexpr size_t kMaxElementsSearched = 4000;
// The request timeout until setMessagingTimeout() names one.
constexpr int kDefaultTimeoutMs = 40;

enum class Outcome { kOk, kFailed, kTimedOut };

int32_t codeOf(Outcome outcome) {
  return outcome == Outcome::kTimedOut ? axerror::kCannotComplete : axerror::kFailure;
}

AXResult failure(int32_t code) { return {code, std::nullopt}; }
AXResult success(AXValue value) { return {axerror::kSuccess, std::move(value)}; }

// The UTF-16 offset of code point number `codePoint` (clamped to the end).
int64_t utf16Offset(const std::u16string& text, int64_t codePoint) {
  size_t i = 0;
  for (int64_t c = 0; c < codePoint && i < text.size(); ++c) U16_FWD_1(text.data(), i, text.size());
  return static_cast<int64_t>(i);
}

std::string roleName(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
      return "AXTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL:
      return "AXTextArea";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    default: {
      // Anything else keeps AT-SPI's own name ("push button"), for the trace.
      gchar* name = atspi_role_get_name(role);
      std::string text = name ? name : "unknown";
      g_free(name);
      return text;
    }
  }
}

// AT-SPI counts characters (code points) and converting an offset to UTF-16
// needs the text before it. Only a window of kContextLimit characters on each
// side of the selection is read (a character is at least one unit, so that
// covers every range read around the caret), and the UTF-16 offset of the
// window's start is taken to be its character offset, as if the text before
// it had nothing outside the BMP. Every answer about the element uses these
// coordinates, so they agree with one another; the whole text, when it is
// read, is adjusted to them (adjustedWholeText).
struct TextWindow {
  int64_t start = 0;  // characters
  int64_t end = 0;    // characters
  int64_t count = 0;  // characters in the whole text
  std::u16string text;
  int64_t selectionStart = 0, selectionEnd = 0;  // characters

  int64_t unitOf(int64_t character) const {
    return start + utf16Offset(text, character - start);
  }
  int64_t unitEnd() const { return start + static_cast<int64_t>(text.size()); }
  // Characters after the window count one unit each.
  int64_t total() const { return unitEnd() + (count - end); }
  // The character at unit `unit` of the window's coordinates.
  int64_t characterOf(int64_t unit) const {
    if (unit <= start) return unit;
    if (unit >= unitEnd()) return end + (unit - unitEnd());
    const auto within = static_cast<size_t>(unit - start);
    return start + u_countChar32(text.data(), static_cast<int32_t>(within));
  }
};

// `whole` with the characters outside the BMP before character `start`
// replaced by U+FFFD, so that its offsets match a window starting there.
// That part lies more than kContextLimit units before the caret, so it never
// reaches an answer.
std::u16string adjustedWholeText(const std::u16string& whole, int64_t start) {
  std::u16string out;
  out.reserve(whole.size());
  size_t i = 0;
  for (int64_t c = 0; i < whole.size(); ++c) {
    const size_t from = i;
    U16_FWD_1(whole.data(), i, whole.size());
    if (c < start && i - from == 2) {
      out.push_back(u'\uFFFD');
    } else {
      out.append(whole, from, i - from);
    }
  }
  return out;
}

// `text` from `from` to `to`, leaving out half a surrogate pair at either
// edge.
std::u16string slice(const std::u16string& text, int64_t from, int64_t to) {
  const auto size = static_cast<int64_t>(text.size());
  const char16_t* t = text.data();
  if (from > 0 && from < size && U16_IS_TRAIL(t[from]) && U16_IS_LEAD(t[from - 1])) ++from;
  if (to > 0 && to < size && U16_IS_TRAIL(t[to]) && U16_IS_LEAD(t[to - 1])) --to;
  if (to < from) to = from;
  return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

AXNumber numberOf(double value) {
  AXNumber number;
  // Out-of-range or non-finite values have no integer value.
  if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18)
    number.integerValue = static_cast<int64_t>(value);
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  number.description = text;
  return number;
}

}  // namespace

struct AtspiAccessibility::State {
  enum class Kind { kSystemWide, kApplication, kAccessible };
  struct Entry {
    Kind kind = Kind::kAccessible;
    int32_t pid = 0;
    AtspiAccessible* accessible = nullptr;  // one reference held
    bool windowRead = false;
    std::optional<TextWindow> window;
    std::optional<AtspiRole> role;
  };
  struct App {
    AtspiAccessible* accessible;  // one reference held
    int32_t pid;
  };

  explicit State(Workspace& w) : workspace(w) {}

  ~State() {
    for (auto& e : entries) {
      if (e.accessible) g_object_unref(e.accessible);
    }
    if (appsListed) {
      for (auto& a : apps) g_object_unref(a.accessible);
    }
  }

  Workspace& workspace;
  std::vector<Entry> entries;
  std::set<AtspiApplication*> unresponsive;
  int timeoutMs = kDefaultTimeoutMs;
  bool initTried = false, connected = false;
  bool appsListed = false;
  std::vector<App> apps;

  bool connect() {
    if (!initTried) {
      initTried = true;
      const int r = atspi_init();
      connected = r == 0 || r == 1;
      atspi_set_timeout(timeoutMs, timeoutMs);
    }
    return connected;
  }

  Entry* entry(AXElement element) {
    if (element.id == 0 || element.id > entries.size()) return nullptr;
    return &entries[element.id - 1];
  }

  AXElement add(Entry e) {
    entries.push_back(std::move(e));
    return {entries.size()};
  }

  AXElement addAccessible(AtspiAccessible* accessible) {
    Entry e;
    e.accessible = accessible;
    return add(std::move(e));
  }

  // Runs one request to the application owning `accessible`. A request that
  // takes the whole timeout has timed out, whatever it returned (a stopped
  // application gives -1 with no error): its application gets no further
  // requests.
  template <typename F>
  Outcome request(AtspiAccessible* accessible, F&& call) {
    AtspiApplication* app = accessible->parent.app;
    if (app && unresponsive.count(app)) return Outcome::kTimedOut;
    GError* error = nullptr;
    const auto start = Clock::now();
    call(&error);
    const auto elapsed = Clock::now() - start;
    const bool failed = error != nullptr;
    if (error) g_error_free(error);
    if (elapsed >= std::chrono::milliseconds(timeoutMs)) {
      if (app) {
        unresponsive.insert(app);
        dbg([&] {
          return std::string("application ") + (app->bus_name ? app->bus_name : "?") +
                 " did not answer; no further requests to it";
        });
      }
      return Outcome::kTimedOut;
    }
    return failed ? Outcome::kFailed : Outcome::kOk;
  }

  std::optional<AtspiStateSet*> states(AtspiAccessible* accessible) {
    AtspiStateSet* set = nullptr;
    const auto outcome = request(accessible, [&](GError**) {
      set = atspi_accessible_get_state_set(accessible);
    });
    if (outcome != Outcome::kOk || !set) {
      if (set) g_object_unref(set);
      return std::nullopt;
    }
    return set;
  }

  bool hasState(AtspiStateSet* set, AtspiStateType state) {
    return atspi_state_set_contains(set, state);
  }

  std::vector<AtspiAccessible*> children(AtspiAccessible* accessible) {
    std::vector<AtspiAccessible*> result;
    gint count = 0;
    if (request(accessible, [&](GError** e) {
          count = atspi_accessible_get_child_count(accessible, e);
        }) != Outcome::kOk)
      return result;
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = nullptr;
      const auto outcome = request(accessible, [&](GError** e) {
        child = atspi_accessible_get_child_at_index(accessible, i, e);
      });
      if (outcome == Outcome::kTimedOut) {
        if (child) g_object_unref(child);
        break;
      }
      if (child) result.push_back(child);
    }
    return result;
  }

  static void release(std::vector<AtspiAccessible*>& list) {
    for (auto* a : list) g_object_unref(a);
    list.clear();
  }

  // The applications on the desktop with their process ids.
  const std::vector<App>& applications() {
    if (appsListed) return apps;
    appsListed = true;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return apps;
    for (AtspiAccessible* app : children(desktop)) {
      guint pid = 0;
      GError* error = nullptr;
      // Answered by the bus, not by the application.
      pid = atspi_accessible_get_process_id(app, &error);
      if (error) g_error_free(error);
      apps.push_back({app, pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0});
    }
    g_object_unref(desktop);
    return apps;
  }

  // The focused element below `window`, depth-first, with a new reference.
  AtspiAccessible* focusedBelow(AtspiAccessible* window) {
    std::vector<AtspiAccessible*> stack = {g_object_ref(window)};
    size_t searched = 0;
    AtspiAccessible* found = nullptr;
    while (!stack.empty() && !found && searched < kMaxElementsSearched) {
      AtspiAccessible* node = stack.back();
      stack.pop_back();
      ++searched;
      const auto set = states(node);
      bool descend = false;
      if (set) {
        if (hasState(*set, ATSPI_STATE_FOCUSED)) {
          found = node;
        } else {
          // Hidden parts of the window cannot hold the focus.
          descend = node == window || hasState(*set, ATSPI_STATE_SHOWING);
        }
        g_object_unref(*set);
      }
      if (found) break;
      if (descend) {
        auto kids = children(node);
        // Reversed, so the first child is searched first.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
      }
      g_object_unref(node);
    }
    release(stack);
    return found;
  }

  // The focused element in the active window of `app`, with a new reference.
  AtspiAccessible* focusedIn(AtspiAccessible* app) {
    auto windows = children(app);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* window : windows) {
      const auto set = states(window);
      if (!set) continue;
      const bool active = hasState(*set, ATSPI_STATE_ACTIVE);
      g_object_unref(*set);
      if (active && (found = focusedBelow(window))) break;
    }
    release(windows);
    return found;
  }

  std::optional<AtspiRole> roleOf(Entry& e) {
    if (e.role) return e.role;
    AtspiRole role = ATSPI_ROLE_INVALID;
    if (request(e.accessible, [&](GError** err) {
          role = atspi_accessible_get_role(e.accessible, err);
        }) == Outcome::kOk)
      e.role = role;
    return e.role;
  }

  // Runs `call` with the element's text interface; false when it has none.
  template <typename F>
  Outcome withText(Entry& e, F&& call) {
    AtspiText* text = atspi_accessible_get_text_iface(e.accessible);
    if (!text) return Outcome::kFailed;
    const auto outcome = request(e.accessible, [&](GError** err) { call(text, err); });
    g_object_unref(text);
    return outcome;
  }

  // The element's whole text in UTF-16; never for a password field.
  std::optional<std::u16string> wholeText(Entry& e) {
    const auto role = roleOf(e);
    if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
    gchar* utf8 = nullptr;
    const auto outcome =
        withText(e, [&](AtspiText* t, GError** err) { utf8 = atspi_text_get_text(t, 0, -1, err); });
    std::optional<std::u16string> text;
    if (outcome == Outcome::kOk && utf8) text = toUtf16(utf8);
    g_free(utf8);
    return text;
  }

  // The text around the selection, read once; never for a password field.
  const std::optional<TextWindow>& textWindow(Entry& e) {
    if (e.windowRead) return e.window;
    e.windowRead = true;
    const auto role = roleOf(e);
    if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return e.window;
    gint count = -1;
    if (withText(e, [&](AtspiText* t, GError** err) {
          count = atspi_text_get_character_count(t, err);
        }) != Outcome::kOk ||
        count < 0)
      return e.window;
    const auto range = selection(e);
    if (!range) return e.window;
    TextWindow w;
    w.count = count;
    w.selectionStart = std::min<int64_t>(range->first, count);
    w.selectionEnd = std::min<int64_t>(range->second, count);
    w.start = std::max<int64_t>(0, w.selectionStart - kContextLimit);
    w.end = std::min<int64_t>(count, w.selectionEnd + kContextLimit);
    gchar* utf8 = nullptr;
    if (withText(e, [&](AtspiText* t, GError** err) {
          utf8 = atspi_text_get_text(t, static_cast<gint>(w.start), static_cast<gint>(w.end), err);
        }) == Outcome::kOk &&
        utf8) {
      w.text = toUtf16(utf8);
      e.window = std::move(w);
    }
    g_free(utf8);
    return e.window;
  }

  // The selection as code point offsets, or the caret as an empty range.
  std::optional<std::pair<int64_t, int64_t>> selection(Entry& e) {
    gint count = 0;
    if (withText(e, [&](AtspiText* t, GError** err) { count = atspi_text_get_n_selections(t, err); }) !=
        Outcome::kOk)
      return std::nullopt;
    if (count > 0) {
      AtspiRange* range = nullptr;
      const auto outcome = withText(
          e, [&](AtspiText* t, GError** err) { range = atspi_text_get_selection(t, 0, err); });
      std::optional<std::pair<int64_t, int64_t>> result;
      if (outcome == Outcome::kOk && range && range->start_offset >= 0 && range->end_offset >= 0) {
        const int64_t a = range->start_offset, b = range->end_offset;
        result = std::pair<int64_t, int64_t>{std::min(a, b), std::max(a, b)};
      }
      if (range) g_free(range);
      if (result && result->first != result->second) return result;
    }
    gint caret = -1;
    if (withText(e, [&](AtspiText* t, GError** err) { caret = atspi_text_get_caret_offset(t, err); }) !=
            Outcome::kOk ||
        caret < 0)
      return std::nullopt;
    return std::pair<int64_t, int64_t>{caret, caret};
  }

  AXResult focusedElement(Entry& e) {
    const auto& list = applications();
    const int32_t preferred = e.kind == Kind::kApplication ? e.pid : [&] {
      const auto front = workspace.frontmostApplication();
      return front && front->processIdentifier ? *front->processIdentifier : 0;
    }();
    // The preferred application first; with an application element, only it.
    std::vector<AtspiAccessible*> order;
    for (const auto& app : list) {
      if (preferred > 0 && app.pid == preferred) order.push_back(app.accessible);
    }
    if (e.kind == Kind::kSystemWide) {
      for (const auto& app : list) {
        if (!(preferred > 0 && app.pid == preferred)) order.push_back(app.accessible);
      }
    }
    for (AtspiAccessible* app : order) {
      if (AtspiAccessible* found = focusedIn(app)) return success(addAccessible(found));
    }
    return failure(axerror::kNoValue);
  }

  AXResult attribute(Entry& e, const std::string& name) {
    if (e.kind != Kind::kAccessible) {
      if (name == "AXFocusedUIElement") return focusedElement(e);
      return failure(axerror::kAttributeUnsupported);
    }
    if (name == "AXRole") {
      const auto role = roleOf(e);
      if (!role) return failure(axerror::kCannotComplete);
      return success(roleName(*role));
    }
    if (name == "AXSubrole") {
      const auto role = roleOf(e);
      if (!role) return failure(axerror::kCannotComplete);
      if (*role == ATSPI_ROLE_PASSWORD_TEXT) return success(std::string("AXSecureTextField"));
      return failure(axerror::kNoValue);
    }
    if (name == "AXValue") {
      if (const auto text = wholeText(e)) {
        if (e.window && e.window->start > 0)
          return success(toUtf8(adjustedWholeText(*text, e.window->start)));
        return success(toUtf8(*text));
      }
      AtspiValue* value = atspi_accessible_get_value_iface(e.accessible);
      if (!value) return failure(axerror::kNoValue);
      double current = 0;
      const auto outcome = request(e.accessible, [&](GError** err) {
        current = atspi_value_get_current_value(value, err);
      });
      g_object_unref(value);
      if (outcome != Outcome::kOk) return failure(codeOf(outcome));
      return success(numberOf(current));
    }
    if (name == "AXSelectedText" || name == "AXSelectedTextRange" ||
        name == "AXNumberOfCharacters") {
      const auto& w = textWindow(e);
      if (!w) return failure(axerror::kNoValue);
      if (name == "AXNumberOfCharacters") {
        const int64_t total = w->total();
        return success(AXNumber{total, std::to_string(total)});
      }
      const int64_t start = w->unitOf(w->selectionStart);
      const int64_t end = w->unitOf(w->selectionEnd);
      if (name == "AXSelectedTextRange") return success(AXRangeValue{start, end - start});
      return success(toUtf8(slice(w->text, start - w->start, end - w->start)));
    }
    return failure(axerror::kAttributeUnsupported);
  }

  AXResult stringForRange(Entry& e, AXRangeValue range) {
    if (e.kind != Kind::kAccessible) return failure(axerror::kParameterizedAttributeUnsupported);
    const auto& w = textWindow(e);
    if (!w) return failure(axerror::kNoValue);
    const int64_t total = w->total();
    if (range.location < 0 || range.length < 0 || range.location > total ||
        range.length > total - range.location)
      return failure(axerror::kIllegalArgument);
    const int64_t from = range.location;
    const int64_t to = range.location + range.length;
    if (from >= w->start && to <= w->unitEnd())
      return success(toUtf8(slice(w->text, from - w->start, to - w->start)));
    // Outside the window (the reads around the caret never are): asked of
    // the application in characters.
    gchar* utf8 = nullptr;
    const auto outcome = withText(e, [&](AtspiText* t, GError** err) {
      utf8 = atspi_text_get_text(t, static_cast<gint>(std::min<int64_t>(w->characterOf(from), INT_MAX)),
                                 static_cast<gint>(std::min<int64_t>(w->characterOf(to), INT_MAX)),
                                 err);
    });
    std::optional<std::string> text;
    if (outcome == Outcome::kOk && utf8) text = utf8;
    g_free(utf8);
    if (!text) return failure(codeOf(outcome == Outcome::kOk ? Outcome::kFailed : outcome));
    return success(*text);
  }
};

AtspiAccessibility::AtspiAccessibility(Workspace& workspace)
    : state_(std::make_unique<State>(workspace)) {}

AtspiAccessibility::~AtspiAccessibility() = default;

AXElement AtspiAccessibility::systemWide() {
  State::Entry e;
  e.kind = State::Kind::kSystemWide;
  return state_->add(std::move(e));
}

AXElement AtspiAccessibility::application(int32_t pid) {
  State::Entry e;
  e.kind = State::Kind::kApplication;
  e.pid = pid;
  return state_->add(std::move(e));
}

void AtspiAccessibility::setMessagingTimeout(AXElement, float seconds) {
  // AT-SPI has one timeout for all requests of the process.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  const double ms = std::ceil(static_cast<double>(seconds) * 1000.0);
  state_->timeoutMs = ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
  atspi_set_timeout(state_->timeoutMs, state_->timeoutMs);
}

AXResult AtspiAccessibility::copyAttributeValue(AXElement element, const std::string& attribute) {
  auto* e = state_->entry(element);
  if (!e) return failure(axerror::kIllegalArgument);
  if (!state_->connect()) return failure(axerror::kFailure);
  return state_->attribute(*e, attribute);
}

AXMultipleResult AtspiAccessibility::copyMultipleAttributeValues(
    AXElement element, const std::vector<std::string>& attributes) {
  auto* e = state_->entry(element);
  if (!e) return {axerror::kIllegalArgument, std::nullopt};
  if (!state_->connect()) return {axerror::kFailure, std::nullopt};
  // AT-SPI has no request for several attributes: each is read in turn.
  std::vector<AXValue> values;
  for (const auto& attribute : attributes) {
    const AXResult r = state_->attribute(*e, attribute);
    values.emplace_back(AXErrorValue{r.code});
    if (r.code == axerror::kSuccess && r.value) values.back() = *r.value;
  }
  return {axerror::kSuccess, std::move(values)};
}

AXResult AtspiAccessibility::copyParameterizedAttributeValue(AXElement element,
                                                             const std::string& attribute,
                                                             AXRangeValue parameter) {
  auto* e = state_->entry(element);
  if (!e) return failure(axerror::kIllegalArgument);
  if (attribute != "AXStringForRange") return failure(axerror::kParameterizedAttributeUnsupported);
  if (!state_->connect()) return failure(axerror::kFailure);
  return state_->stringForRange(*e, parameter);
}

std::optional<int32_t> AtspiAccessibility::pidOf(AXElement element) {
  auto* e = state_->entry(element);
  if (!e || !state_->connect()) return std::nullopt;
  if (e->kind == State::Kind::kApplication) return e->pid;
  if (e->kind != State::Kind::kAccessible) return std::nullopt;
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(e->accessible, &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (pid == 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(pid);
}

std::optional<std::string> AtspiAccessibility::runningApplicationName(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // The frontmost application's name as "front" tells it, so that both
  // commands name an application alike; others by their AT-SPI name.
  if (const auto front = state_->workspace.frontmostApplication();
      front && front->processIdentifier == pid && front->localizedName)
    return front->localizedName;
  if (!state_->connect()) return std::nullopt;
  for (const auto& app : state_->applications()) {
    if (app.pid != pid) continue;
    gchar* name = nullptr;
    state_->request(app.accessible,
                    [&](GError** err) { name = atspi_accessible_get_name(app.accessible, err); });
    std::optional<std::string> result;
    if (name && *name) result = name;
    g_free(name);
    if (result) return result;
  }
  return std::nullopt;
}

}  // namespace tolvo::helper
