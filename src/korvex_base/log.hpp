// Structured logging shared by every korvex library: leveled events with a
// target, a message and name=value fields, spans that give events their
// context, a level filter from SPDLOG_LEVEL, and warn-once for warnings that
// could otherwise repeat on every request. Output is plain text on stderr.
//
// Usage (the macros check the level before anything is formatted; arguments
// are not evaluated when the event is disabled):
//
//   namespace log = korvex_base::log;
//   KVX_LOG(log::Level::Info, "korvex_grpc::env::server", "Handshake from {} v{}", component, version);
//   KVX_ERROR("korvex_grpc::env::server", "env reset failed", log::field("error", err_text));
//   KVX_DEBUG("korvex_grpc::env::server", "env reset completed",
//             log::field("obs_bytes", n), log::field("episode_count", count));
//   KVX_WARN_ONCE("korvex::env", "observation {} out of bounds", path);   // once per distinct message
//
//   // Spans: events logged (on this thread) while the guard lives show the span
//   // and its fields before the message.
//   log::SpanGuard span(log::Level::Info, "korvex_grpc::env::server",
//                       "korvex.grpc.server.handle_request",
//                       log::field("request_id", id), log::field("request_kind", "step"));
//
//   // Across a co_await (or onto another thread) carry a Span value and enter it
//   // again for each synchronous stretch; never keep a SpanGuard alive across a
//   // suspension point.
//   log::Span span(log::Level::Info, target, "korvex.grpc.client.join_roundtrip", ...);
//   { log::SpanGuard in(span); ... }  co_await ...;  { log::SpanGuard in(span); ... }
//
// The message is a format string literal checked at compile time (runtime
// text goes through "{}"). Format arguments come first, fields last; a field is not a format argument
// (use it only after the arguments that fill the message's "{}"s). Field values
// borrow strings and other objects until the end of the logging statement.
// Targets are module paths ("korvex_grpc::env::server"); they are not printed
// but filter directives match them by prefix.
//
// A line: "2026-01-02T03:04:05.123456Z  INFO span{a=1}:inner{b=x}: message k=v k2=\"two words\""
//
// init_logging() installs the output once per process (reading SPDLOG_LEVEL and
// NO_COLOR). Events logged before it go to stderr with the filter "info" and no
// colour.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace korvex_base::log {

// Ordered by severity; Off is only a filter threshold, never an event level.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level);

// ---------------------------------------------------------------------------
// Fields

class Field {
 public:
  enum class Kind : std::uint8_t { Bool, Int, Uint, Float, Text, OwnedText, Custom, PeerText };
  using CustomFn = void (*)(std::string& out, const void* object);

  constexpr Field(std::string_view name, bool v) : name_(name), kind_(Kind::Bool) { u_.b = v; }
  constexpr Field(std::string_view name, std::int64_t v) : name_(name), kind_(Kind::Int) { u_.i = v; }
  constexpr Field(std::string_view name, std::uint64_t v) : name_(name), kind_(Kind::Uint) { u_.u = v; }
  constexpr Field(std::string_view name, double v) : name_(name), kind_(Kind::Float) { u_.d = v; }
  constexpr Field(std::string_view name, std::string_view v) : name_(name), kind_(Kind::Text) { u_.s = {v.data(), v.size()}; }
  Field(std::string_view name, std::string&& v) : name_(name), kind_(Kind::OwnedText), owned_(std::move(v)) {}
  Field(std::string_view name, const void* object, CustomFn fn) : name_(name), kind_(Kind::Custom) { u_.c = {object, fn}; }

  // Another party's text (see peer_field).
  struct Peer {
    std::string_view text;
  };
  constexpr Field(std::string_view name, Peer v) : name_(name), kind_(Kind::PeerText) { u_.s = {v.text.data(), v.text.size()}; }

  std::string_view name() const { return name_; }
  Kind kind() const { return kind_; }

  // The value as printed in a log line: numbers and booleans as they are,
  // text in double quotes (with escapes) only when it is empty or holds white
  // space, '"', '=' or control characters.
  void append_value(std::string& out) const;
  std::string value_text() const;

 private:
  struct TextRef {
    const char* data;
    std::size_t size;
  };
  struct CustomRef {
    const void* object;
    CustomFn fn;
  };
  std::string_view name_;
  Kind kind_;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    TextRef s;
    CustomRef c;
  } u_{};
  std::string owned_;
};

namespace detail {
template <typename T>
void format_custom(std::string& out, const void* object) {
  fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(object));
}
}  // namespace detail

// A name=value pair for an event or a span. Integers, floats, booleans and
// text are stored as they are; anything else with a fmt::formatter is
// formatted only when the line is written. The name must outlive the
// statement (use a literal).
template <typename T>
Field field(std::string_view name, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return Field(name, static_cast<bool>(value));
  } else if constexpr (std::is_same_v<V, char>) {
    return Field(name, std::string(1, value));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return Field(name, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<V>) {
    return Field(name, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return Field(name, static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, std::string> && !std::is_lvalue_reference_v<T>) {
    return Field(name, std::string(std::move(value)));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return Field(name, std::string_view(value));
  } else {
    return Field(name, static_cast<const void*>(std::addressof(value)), &detail::format_custom<V>);
  }
}

// A field whose value is another party's text (a peer's request id or
// name): borrowed as a text field is, and when the line is written cut to
// korvex_base::kShownTextLimit bytes with the mark of what was left out
// (korvex_base::shortened), so a peer's megabytes never fill a log line.
// Nothing is copied for a text within the limit.
inline Field peer_field(std::string_view name, std::string_view text) { return Field(name, Field::Peer{text}); }

// ---------------------------------------------------------------------------
// Filter

struct Directive {
  std::string target;  // empty: the default for targets no other directive names
  Level level;
};

// A parsed SPDLOG_LEVEL value: comma-separated directives, each a level
// ("info") or target=level ("korvex_grpc=debug"). Level names are those of
// spdlog, case-insensitive: trace, debug, info, warn/warning, err/error,
// critical (nothing of ours passes), off. White space around names is
// ignored; empty directives are skipped. The longest target that is a prefix
// of an event's target decides; for equal targets the later directive wins;
// without any match the default level applies ("info" unless a bare level is
// given).
class Filter {
 public:
  Filter() = default;  // "info"

  Level default_level() const { return default_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

  // The threshold for a target: events at this level or above pass.
  Level threshold(std::string_view target) const;
  bool allows(Level level, std::string_view target) const;
  // The lowest threshold of any directive: nothing below it can pass.
  Level min_level() const;

 private:
  friend tl::expected<Filter, std::string> parse_filter(std::string_view);
  Level default_level_ = Level::Info;
  std::vector<Directive> directives_;  // longest target first
};

// The error text names the first directive that could not be read.
tl::expected<Filter, std::string> parse_filter(std::string_view text);

// SPDLOG_LEVEL as read at set-up: nullptr (unset), unparsable or not UTF-8
// text gives the filter "info".
Filter filter_from_env_value(const char* value);

// NO_COLOR as read at set-up: colour is on when unset (nullptr), empty or not
// UTF-8, and off for any other text.
bool colour_from_env_value(const char* value);

// ---------------------------------------------------------------------------
// Set-up

// Installs the process's log output once (later calls do nothing; concurrent
// first callers wait for it): the filter from SPDLOG_LEVEL, colour unless
// NO_COLOR is non-empty, lines on standard error. Also routes spdlog's own
// default logger to the same output, unless someone replaced it already.
void init_logging();

// Whether init_logging has completed in this process.
bool logging_installed();

// ---------------------------------------------------------------------------
// Events

namespace detail {
extern std::atomic<std::uint8_t> g_min_level;
bool target_enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
          std::span<const Field* const> fields, bool once);

template <typename A>
void collect_field(const Field** out, std::size_t& n, const A& arg) {
  if constexpr (std::is_same_v<A, Field>) {
    out[n++] = &arg;
  }
}

template <typename... A>
void log_event(Level level, std::string_view target, bool once, fmt::format_string<A...> format, A&&... args) {
  const Field* fields[sizeof...(A) + 1];
  std::size_t n = 0;
  (collect_field(fields, n, args), ...);
  emit(level, target, format, fmt::make_format_args(args...), std::span<const Field* const>(fields, n), once);
}
}  // namespace detail

// Whether an event at this level and target would be written. The common
// "disabled" case is one relaxed atomic load.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::g_min_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::target_enabled(level, target);
}

// Function form of KVX_LOG (its arguments are evaluated even when disabled).
template <typename... A>
void event(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(level, target)) {
    detail::log_event(level, target, false, format, std::forward<A>(args)...);
  }
}

// Clears the warn-once memory (for tests that check it repeatedly).
void reset_warn_once();

// ---------------------------------------------------------------------------
// Spans

namespace detail {
struct SpanData {
  std::string context;  // "outer{a=1}:name{b=2}"
};
}  // namespace detail

// A span value: its name and fields, nested under the span that was current
// on this thread when it was made. Cheap to copy. A span the filter rejects
// is transparent: it stands for its parent.
class Span {
 public:
  Span() = default;

  template <typename... F>
    requires(std::same_as<std::remove_cvref_t<F>, Field> && ...)
  Span(Level level, std::string_view target, std::string_view name, const F&... fields) {
    if (enabled(level, target)) {
      const Field* list[sizeof...(F) + 1] = {&fields...};
      open(name, std::span<const Field* const>(list, sizeof...(F)));
    } else {
      data_ = current().data_;
    }
  }

  // The span entered on this thread (an empty span when none).
  static Span current();

  // "outer{a=1}:name{b=2}", or empty.
  std::string_view context() const;

 private:
  friend class SpanGuard;
  void open(std::string_view name, std::span<const Field* const> fields);
  std::shared_ptr<const detail::SpanData> data_;
};

// Makes a span current on this thread until destroyed. Guards must nest
// within one thread and must not live across a coroutine suspension.
class SpanGuard {
 public:
  explicit SpanGuard(const Span& span);

  template <typename... F>
    requires(std::same_as<std::remove_cvref_t<F>, Field> && ...)
  SpanGuard(Level level, std::string_view target, std::string_view name, const F&... fields)
      : SpanGuard(Span(level, target, name, fields...)) {}

  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

  const Span& span() const { return span_; }

 private:
  Span span_;
  std::shared_ptr<const detail::SpanData> previous_;
  const void* thread_ = nullptr;
};

// ---------------------------------------------------------------------------
// Test support: capture what would be written.

namespace testing {

struct Record {
  Level level;
  std::string target;
  std::string spans;    // span context, "" outside any span
  std::string message;  // formatted message without fields
  std::vector<std::pair<std::string, std::string>> fields;  // name, printed value
  std::string line;     // the whole line as written (no colour, no newline)

  // The printed value of a field, or nullptr.
  const std::string* field(std::string_view name) const;
};

// While alive, events go to this capture instead of the installed output,
// filtered by `directives` (parsed like SPDLOG_LEVEL; an invalid text gives
// "info"). Captures nest; destroying one restores what was there before.
class Capture {
 public:
  explicit Capture(std::string_view directives = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message equals `message`.
  std::vector<Record> with_message(std::string_view message) const;
  void clear();

  struct Buffer;

 private:
  std::shared_ptr<Buffer> buffer_;
  const void* previous_;
};

}  // namespace testing

}  // namespace korvex_base::log

template <>
struct fmt::formatter<korvex_base::log::Field> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_base::log::Field& f, Ctx& ctx) const {
    std::string s(f.name());
    s.push_back('=');
    f.append_value(s);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

#define KVX_LOG_IMPL_(level_, target_, once_, ...)                                        \
  do {                                                                                    \
    const ::korvex_base::log::Level kvx_level_ = (level_);                                \
    const ::std::string_view kvx_target_ = (target_);                                     \
    if (::korvex_base::log::enabled(kvx_level_, kvx_target_)) {                           \
      ::korvex_base::log::detail::log_event(kvx_level_, kvx_target_, once_, __VA_ARGS__); \
    }                                                                                     \
  } while (0)

// KVX_LOG(level, target, format, args..., fields...)
#define KVX_LOG(level, target, ...) KVX_LOG_IMPL_(level, target, false, __VA_ARGS__)
#define KVX_TRACE(target, ...) KVX_LOG_IMPL_(::korvex_base::log::Level::Trace, target, false, __VA_ARGS__)
#define KVX_DEBUG(target, ...) KVX_LOG_IMPL_(::korvex_base::log::Level::Debug, target, false, __VA_ARGS__)
#define KVX_INFO(target, ...) KVX_LOG_IMPL_(::korvex_base::log::Level::Info, target, false, __VA_ARGS__)
#define KVX_WARN(target, ...) KVX_LOG_IMPL_(::korvex_base::log::Level::Warn, target, false, __VA_ARGS__)
#define KVX_ERROR(target, ...) KVX_LOG_IMPL_(::korvex_base::log::Level::Error, target, false, __VA_ARGS__)
// A WARN event written only the first time its formatted message is seen in
// this process (fields do not count towards "distinct").
#define KVX_WARN_ONCE(target, ...) KVX_LOG_IMPL_(::korvex_base::log::Level::Warn, target, true, __VA_ARGS__)
