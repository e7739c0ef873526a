// The log output behind log.hpp: filter parsing, the spdlog logger that writes
// lines to stderr, span contexts, warn-once memory and the test capture.
#include "korvex_base/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"

namespace korvex_base::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

// ---------------------------------------------------------------------------
// Fields

namespace {

void append_text(std::string& out, std::string_view s) { out += quoted_if_needed(s); }

}  // namespace

void Field::append_value(std::string& out) const {
  switch (kind_) {
    case Kind::Bool: out += u_.b ? "true" : "false"; return;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", u_.i); return;
    case Kind::Uint: fmt::format_to(std::back_inserter(out), "{}", u_.u); return;
    case Kind::Float: out += float_debug_text(u_.d); return;
    case Kind::Text: append_text(out, std::string_view(u_.s.data, u_.s.size)); return;
    case Kind::OwnedText: append_text(out, owned_); return;
    // Text of exactly kShownTextLimit bytes is still shown whole. Longer text is shortened before
    // quoting, so the quoting applies to what is really shown.
    case Kind::PeerText: {
      const std::string_view text(u_.s.data, u_.s.size);
      if (text.size() <= kShownTextLimit)
        append_text(out, text);
      else
        append_text(out, shortened(text));
      return;
    }
    // The callback writes to a string of its own, since quoting has to look at the finished text.
    // If it throws, nothing of this value has reached out.
    case Kind::Custom: {
      std::string text;
      u_.c.fn(text, u_.c.object);
      append_text(out, text);
      return;
    }
  }
}

std::string Field::value_text() const {
  std::string out;
  append_value(out);
  return out;
}

// ---------------------------------------------------------------------------
// Filter

Level Filter::threshold(std::string_view target) const {
  // The first match is the longest one, because parse_filter sorts the directives by target
  // length. With "net=warn,net.http=debug", the target "net.http.client" gets debug. The match is
  // a plain prefix test, so "network" also falls under "net".
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return d.level;
  }
  return default_level_;
}

// Off is a threshold, not a level for events; without the first test an event at Off would pass a
// threshold of Off. The comparison needs the Level values to grow with severity.
bool Filter::allows(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold(target));
}

// A directive may lie below the default: "warn,net=trace" gives trace. An event below the result
// is refused for every target.
Level Filter::min_level() const {
  Level lowest = default_level_;
  for (const Directive& d : directives_) {
    lowest = std::min(lowest, d.level);
  }
  return lowest;
}

namespace {

std::optional<Level> level_from_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "err" || lower == "error") return Level::Error;
  // Nothing here logs above error, so critical lets nothing through.
  if (lower == "critical" || lower == "off") return Level::Off;
  return std::nullopt;
}

}  // namespace

// Reads comma-separated items: a bare level sets the default and "target=level" adds a directive.
// One bad level rejects the whole text, so no half-read filter is returned. "info, net=debug,
// net=trace" gives the default info and a single directive, net at trace.
tl::expected<Filter, std::string> parse_filter(std::string_view text) {
  Filter filter;
  std::vector<Directive> directives;
  std::size_t pos = 0;
  // The last item sets comma to text.size(), so pos ends one past it and stops the loop. A pos
  // equal to the size is still valid for substr and gives an empty item, which is skipped.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view token = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (token.empty()) continue;

    std::string_view target;
    std::string_view level_text = token;
    if (std::size_t eq = token.find('='); eq != std::string_view::npos) {
      target = trim(token.substr(0, eq));
      level_text = trim(token.substr(eq + 1));
    }
    // An item without "=" is taken as a level, so a target name on its own is an error.
    std::optional<Level> level = level_from_name(level_text);
    if (!level) {
      return tl::make_unexpected(fmt::format("invalid log level {} in directive {}", quoted(level_text), quoted(token)));
    }
    // An item such as "=debug" also lands here and sets the default.
    if (target.empty()) {
      filter.default_level_ = *level;
      continue;
    }
    // Each target keeps one entry with its latest level, as threshold stops at the first match and
    // would not see a later duplicate.
    auto same = std::find_if(directives.begin(), directives.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != directives.end()) {
      same->level = *level;
    } else {
      directives.push_back(Directive{std::string(target), *level});
    }
  }
  // Longest target first: threshold relies on this order to find the most specific directive.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.directives_ = std::move(directives);
  return filter;
}

// Null, text that is not UTF-8 and text that does not parse all give the default filter, so a bad
// setting does not stop logging.
Filter filter_from_env_value(const char* value) {
  if (value == nullptr || !is_utf8(value)) return Filter{};
  auto parsed = parse_filter(value);
  return parsed ? *std::move(parsed) : Filter{};
}

// Only whether the variable holds non-empty UTF-8 matters, not what it says: even "0" turns colour
// off.
bool colour_from_env_value(const char* value) {
  if (value == nullptr || *value == '\0' || !is_utf8(value)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Output

struct testing::Capture::Buffer {
  // Guards the records and the formatter, since several threads may emit into one capture while
  // the test reads it.
  std::mutex mutex;
  std::vector<Record> records;
  std::unique_ptr<spdlog::formatter> formatter;
};

namespace {

// The "Z" is literal text and is true only because make_formatter asks for UTC. The colour range
// covers just the level column, which LevelFlag writes for "%*".
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The level column, right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      // Critical messages from libraries that use spdlog's default logger come through the same
      // formatter and are shown as ERROR too.
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The custom flag must be registered before set_pattern, which compiles the pattern and looks the
// flags up. The line end is fixed to one line feed, which emit strips again for captures.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
  f->add_flag<LevelFlag>('*');
  f->set_pattern(kPattern);
  return f;
}

// One destination with its filter. emit uses the capture when it is set and otherwise the logger,
// so one of the two must be present. Other threads read it without a lock once it is published, so
// it must not change after that.
struct Output {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;                // the real output
  std::shared_ptr<testing::Capture::Buffer> capture;     // or a test capture
};

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool colour) {
  using Sink = spdlog::sinks::ansicolor_stderr_sink_mt;
  // Colour is switched on or off outright, without asking whether stderr is a terminal.
  auto sink = std::make_shared<Sink>(colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_color(spdlog::level::trace, sink->magenta);
  sink->set_color(spdlog::level::debug, sink->blue);
  sink->set_color(spdlog::level::info, sink->green);
  sink->set_color(spdlog::level::warn, sink->yellow);
  sink->set_color(spdlog::level::err, sink->red);
  sink->set_formatter(make_formatter());
  return sink;
}

std::shared_ptr<spdlog::logger> make_logger(std::string name, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(sink));
  logger->set_level(spdlog::level::trace);  // filtering happens before a record is made
  return logger;
}

// Outputs are never freed: another thread may still be writing through one
// that has just been replaced, and there are only a handful per process.
// What is logged before the output is installed goes out with the same
// settings: the level and colour the environment asks for apply from the
// moment the library is loaded.
const Output* default_output() {
  static const Output* out = [] {
    auto* o = new Output;
    o->filter = filter_from_env_value(std::getenv("SPDLOG_LEVEL"));
    o->logger = make_logger("korvex", make_stderr_sink(colour_from_env_value(std::getenv("NO_COLOR"))));
    return o;
  }();
  return out;
}

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// completed Output behind it.
std::atomic<const Output*> g_installed{nullptr};
std::atomic<const Output*> g_capture{nullptr};

// A capture hides the installed output, and the default is built only when neither is set.
const Output* current_output() {
  if (const Output* c = g_capture.load(std::memory_order_acquire)) return c;
  if (const Output* i = g_installed.load(std::memory_order_acquire)) return i;
  return default_output();
}

// Call this after each change to g_installed or g_capture, or the cached level stays that of the
// former output. Relaxed order is enough, because emit checks the full filter again.
void refresh_min_level() {
  detail::g_min_level.store(static_cast<std::uint8_t>(current_output()->filter.min_level()),
                            std::memory_order_relaxed);
}

std::mutex g_once_mutex;
// Callers must hold g_once_mutex while they use the set. It is never destroyed, so events logged
// during static destruction can still reach it.
std::unordered_set<std::string>& once_messages() {
  static auto* set = new std::unordered_set<std::string>;
  return *set;
}

thread_local std::shared_ptr<const detail::SpanData> t_current_span;

}  // namespace

void init_logging() {
  static std::once_flag flag;
  std::call_once(flag, [] {
    auto* out = new Output;
    out->filter = filter_from_env_value(std::getenv("SPDLOG_LEVEL"));
    auto sink = make_stderr_sink(colour_from_env_value(std::getenv("NO_COLOR")));
    out->logger = make_logger("korvex", sink);
    // The output must be published first, as refresh_min_level reads the level through
    // current_output.
    g_installed.store(out, std::memory_order_release);
    refresh_min_level();

    // Libraries that log through spdlog's default logger end up in the same
    // place, unless the process already set its own default.
    try {
      auto previous = spdlog::default_logger();
      // spdlog's built-in default logger has an empty name, so a named one is taken as the
      // process's own choice and left alone.
      if (previous == nullptr || previous->name().empty()) {
        auto forward = make_logger("", sink);
        // Messages of this logger do not pass through Filter and carry no target, so only the
        // default level can apply to them.
        forward->set_level(to_spdlog(out->filter.default_level()));
        spdlog::set_default_logger(std::move(forward));
      }
    } catch (...) {
      // Keeping spdlog's own default is harmless.
    }
  });
}

// Remains false while events go out through default_output or only a capture is active.
bool logging_installed() { return g_installed.load(std::memory_order_acquire) != nullptr; }

void reset_warn_once() {
  std::lock_guard lock(g_once_mutex);
  once_messages().clear();
}

// ---------------------------------------------------------------------------
// Events

namespace detail {

// Computed straight from the environment, so loading the library does not yet build the default
// output.
std::atomic<std::uint8_t> g_min_level{
    static_cast<std::uint8_t>(filter_from_env_value(std::getenv("SPDLOG_LEVEL")).min_level())};

bool target_enabled(Level level, std::string_view target) { return current_output()->filter.allows(level, target); }

void emit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
          std::span<const Field* const> fields, bool once) {
  // A log statement must never take its caller down: formatting failures
  // (a custom formatter that throws, memory) drop the event.
  try {
    // Loaded once, so the filter check and the delivery use the same output even if another thread
    // replaces it meanwhile.
    const Output* out = current_output();
    if (!out->filter.allows(level, target)) return;

    std::string message = fmt::vformat(format, args);
    // The key is the formatted message alone, without target, span or fields, so different
    // arguments count as different messages. It is entered only after the filter has passed, so a
    // refused event does not use up its one showing. All outputs share the set: tests need
    // reset_warn_once to see a message again.
    if (once) {
      std::lock_guard lock(g_once_mutex);
      if (!once_messages().insert(message).second) return;
    }

    // With the span context "job{id=7}", the message "started" and a field n of 2, the payload is
    // "job{id=7}: started n=2".
    std::string payload;
    const SpanData* span = t_current_span.get();
    if (span != nullptr && !span->context.empty()) {
      payload += span->context;
      payload += ": ";
    }
    payload += message;
    for (const Field* f : fields) {
      if (!payload.empty()) payload.push_back(' ');
      payload += f->name();
      payload.push_back('=');
      f->append_value(payload);
    }

    if (out->capture == nullptr) {
      // Handed over as a finished message, not as a format string, so the braces of a span context
      // are printed as they are.
      out->logger->log(to_spdlog(level), std::string_view(payload));
      return;
    }

    testing::Record record;
    record.level = level;
    record.target = std::string(target);
    record.spans = span != nullptr ? span->context : std::string();
    record.message = std::move(message);
    record.fields.reserve(fields.size());
    for (const Field* f : fields) {
      record.fields.emplace_back(std::string(f->name()), f->value_text());
    }
    // log_msg only refers to the payload, which therefore has to live until the formatter has run.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "korvex", to_spdlog(level), std::string_view(payload));
    spdlog::memory_buf_t buf;
    std::lock_guard lock(out->capture->mutex);
    out->capture->formatter->format(msg, buf);
    record.line.assign(buf.data(), buf.size());
    if (!record.line.empty() && record.line.back() == '\n') record.line.pop_back();
    out->capture->records.push_back(std::move(record));
  } catch (...) {
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Spans

Span Span::current() {
  Span s;
  s.data_ = t_current_span;
  return s;
}

std::string_view Span::context() const { return data_ ? std::string_view(data_->context) : std::string_view(); }

// The parent is the span current on the opening thread at this moment, wherever the new span is
// entered later. Field values are rendered here, so the fields need not outlive the call. Under
// "job{id=7}", a span "step" with n of 2 gets the context "job{id=7}:step{n=2}". Opening does not
// make the span current; SpanGuard does.
void Span::open(std::string_view name, std::span<const Field* const> fields) {
  auto data = std::make_shared<detail::SpanData>();
  std::string& ctx = data->context;
  if (const detail::SpanData* parent = t_current_span.get(); parent != nullptr && !parent->context.empty()) {
    ctx = parent->context;
    ctx.push_back(':');
  }
  ctx += name;
  if (!fields.empty()) {
    ctx.push_back('{');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) ctx.push_back(' ');
      ctx += fields[i]->name();
      ctx.push_back('=');
      fields[i]->append_value(ctx);
    }
    ctx.push_back('}');
  }
  data_ = std::move(data);
}

// The address of the thread-local variable identifies the thread. Guards on one thread must end in
// reverse order, since each puts back the span it found.
SpanGuard::SpanGuard(const Span& span) : span_(span), thread_(&t_current_span) {
  previous_ = std::exchange(t_current_span, span_.data_);
}

SpanGuard::~SpanGuard() {
  // A guard destroyed on another thread must not disturb that thread's spans.
  if (thread_ == &t_current_span) {
    t_current_span = std::move(previous_);
  }
}

// ---------------------------------------------------------------------------
// Test capture

namespace testing {

const std::string* Record::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Takes events from all threads of the process, not just the creating one. Directives that do not
// parse fall back to the default filter.
Capture::Capture(std::string_view directives) : buffer_(std::make_shared<Buffer>()) {
  buffer_->formatter = make_formatter();
  auto* out = new Output;
  auto parsed = parse_filter(directives);
  out->filter = parsed ? *std::move(parsed) : Filter{};
  out->capture = buffer_;
  // The exchange comes last, once filter and buffer are in place, and remembers the outer capture
  // so that captures can nest.
  previous_ = g_capture.exchange(out, std::memory_order_acq_rel);
  refresh_min_level();
}

// Captures must end in reverse order of creation. The Output keeps its share of the buffer, so a
// thread still inside emit can finish its write.
Capture::~Capture() {
  g_capture.store(static_cast<const Output*>(previous_), std::memory_order_release);
  refresh_min_level();
}

// Returns a copy, so the test can walk it while other threads go on logging.
std::vector<Record> Capture::records() const {
  std::lock_guard lock(buffer_->mutex);
  return buffer_->records;
}

// Compares the bare message for equality, without span context or fields.
std::vector<Record> Capture::with_message(std::string_view message) const {
  std::lock_guard lock(buffer_->mutex);
  std::vector<Record> out;
  for (const Record& r : buffer_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

// Leaves the warn-once memory alone, so messages already shown once stay silent.
void Capture::clear() {
  std::lock_guard lock(buffer_->mutex);
  buffer_->records.clear();
}

}  // namespace testing

}  // namespace korvex_base::log
