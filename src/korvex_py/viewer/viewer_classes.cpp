// PyViewer and PyVideoWriter. The viewer runs under the interpreter lock (its
// own threads never need it) but for close, which waits for those threads
// with the lock released; the recorder copies a frame under the lock and
// releases it for queueing and for the wait in finish, which runs the
// program's signal handlers as it waits. Integer arguments are
// range-checked here so that every out-of-range value is an OverflowError
// naming its parameter. Both belong to the process that made them: a forked
// child has none of their threads, so there they refuse use and are let go
// untouched. The interpreter's exit completes every recording still open or
// completing in the background, and so does a multiprocessing worker's end,
// which no exit function sees; in a child process, which may end by
// os._exit, a writer let go is completed before its release returns.
#include "korvex_py/viewer/viewer_classes.hpp"

#include <nanobind/stl/string.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tl/expected.hpp>

#include "korvex/process_fork.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/per_process.hpp"
#include "korvex_py/env_client/blocking_call.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/fork_guard.hpp"
#include "korvex_py/support/forked_child.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/viewer/frame_bytes.hpp"
#include "korvex_viewer/record/threaded_video_writer.hpp"
#include "korvex_viewer/viewer.hpp"

namespace korvex_py {

namespace {

using korvex_viewer::Viewer;
using korvex_viewer::record::ThreadedVideoWriter;

constexpr const char* kRangeText = "out of range integral type conversion attempted";
constexpr std::string_view kLogTarget = "korvex_viewer::record";
constexpr const char* kInheritedViewer = "this viewer";
constexpr const char* kInheritedWriter = "this writer";

struct PyViewer {
  ~PyViewer() {
    // The parent's: its threads and terminal are not this process's to stop.
    if (owner.inherited()) (void)viewer.release();
  }

  ProcessBound owner;
  std::mutex mu;
  std::unique_ptr<Viewer> viewer;  // empty after close()
};

struct PyVideoWriter;

// The process a recording is made in, as it was when korvex was loaded: a
// forked child's copy of it names the parent.
const pid_t g_loaded_in = ::getpid();

// Where its stack and the kernel's vDSO are in a process's memory (the lines
// of /proc/PID/maps that name them): placed at random as a program starts,
// and copied as they are by a fork.
std::optional<std::string> start_placement(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::string line, stack, vdso;
  while (std::getline(maps, line) && (stack.empty() || vdso.empty())) {
    const std::size_t dash = line.find('-');
    if (dash == std::string::npos) continue;
    if (line.ends_with("[stack]")) stack = line.substr(0, dash);
    if (line.ends_with("[vdso]")) vdso = line.substr(0, dash);
  }
  if (stack.empty() || vdso.empty()) return std::nullopt;
  return stack + " " + vdso;
}

// Whether this process is a fork of its parent that has not run a program
// since (a child of a pre-fork server that imported korvex only after the
// fork, say): it runs its parent's program, placed where its parent's is. A
// program started anew is placed elsewhere (but where placement is not
// random, as under a debugger, which then takes it for a fork).
bool forked_from_parent() {
  static pid_t told_in = 0;
  static bool forked = false;
  if (told_in == ::getpid()) return forked;
  told_in = ::getpid();
  forked = false;
  const pid_t parent = ::getppid();
  if (parent <= 1) return forked;
  std::error_code ec;
  const auto mine = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return forked;
  const auto theirs = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", parent), ec);
  if (ec || mine != theirs) return forked;
  const auto here = start_placement(::getpid());
  forked = here && here == start_placement(parent);
  return forked;
}

using Outcome = tl::expected<korvex_viewer::record::Stats, korvex_viewer::record::Error>;

// The writers of this process not yet finished, for the process's end.
struct OpenWriters {
  std::mutex mu;
  std::set<PyVideoWriter*> writers;

  static OpenWriters& process() {
    return korvex_base::PerProcess<OpenWriters>::get([] { return new OpenWriters(); });
  }
  void add(PyVideoWriter* w) {
    std::lock_guard lock(mu);
    writers.insert(w);
  }
  void remove(PyVideoWriter* w) {
    std::lock_guard lock(mu);
    writers.erase(w);
  }
};

void complete_at_release(std::unique_ptr<ThreadedVideoWriter> writer);

struct PyVideoWriter {
  ~PyVideoWriter() {
    // The parent's: its encoder thread, queue and unfinished file are not
    // this process's to touch.
    if (owner.inherited()) {
      (void)writer.release();
      return;
    }
    OpenWriters::process().remove(this);
    if (writer && in_child) complete_at_release(std::move(writer));
  }

  ProcessBound owner;
  std::mutex mu;
  std::unique_ptr<ThreadedVideoWriter> writer;  // empty after finish() or once the process's end took it
  std::uint32_t width = 0;                      // the creation size every frame must have
  std::uint32_t height = 0;
  // Made in a child process (forked, or a multiprocessing worker): let go,
  // the recording is completed before the release returns.
  bool in_child = false;
  // Once the process's end took the writer (the program's threads still
  // running then are daemon threads): what it made of the recording, for a
  // finish() that comes after.
  std::shared_future<Outcome> completed_at_end;
};

std::uint64_t arg_bounded(nb::handle obj, const char* name, std::uint64_t max) {
  const std::uint64_t v = arg_u64(obj, name);
  if (v > max) with_param_note(name, [] { raise_overflow_error(kRangeText); });
  return v;
}

std::uint32_t arg_u32(nb::handle obj, const char* name) {
  return static_cast<std::uint32_t>(arg_bounded(obj, name, std::numeric_limits<std::uint32_t>::max()));
}

std::uint8_t arg_u8(nb::handle obj, const char* name) {
  return static_cast<std::uint8_t>(arg_bounded(obj, name, 255));
}

bool is_png(const std::optional<std::string>& format) {
  if (!format || format->size() != 3) return false;
  static constexpr char kPng[] = "png";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = (*format)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPng[i]) return false;
  }
  return true;
}

// bytes and bytearray directly, a buffer of unsigned bytes in C order, any
// other sequence element by element (each 0-255); a str is refused.
std::vector<std::uint8_t> frame_argument(nb::handle buf) {
  return with_param_note("buf", [&]() -> std::vector<std::uint8_t> {
    if (PyBytes_Check(buf.ptr())) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(buf.ptr()));
      return std::vector<std::uint8_t>(data, data + PyBytes_Size(buf.ptr()));
    }
    if (PyByteArray_Check(buf.ptr())) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(buf.ptr()));
      return std::vector<std::uint8_t>(data, data + PyByteArray_Size(buf.ptr()));
    }
    if (!PyUnicode_Check(buf.ptr())) {
      if (auto bytes = try_uint8_buffer_bytes(buf)) return std::move(*bytes);
    }
    return extract_vec<std::uint8_t>(buf, extract_u8);
  });
}

// ---- PyViewer

void viewer_init(PyViewer* self, nb::handle terminal, nb::handle http_port, nb::handle fps, nb::handle format,
                 nb::handle quality) {
  const bool want_terminal = with_param_note("terminal", [&] { return extract_bool(terminal); });
  std::optional<std::uint16_t> port;
  if (!http_port.is_none()) port = static_cast<std::uint16_t>(arg_bounded(http_port, "http_port", 65535));
  const std::uint32_t rate = arg_u32(fps, "fps");
  const std::optional<std::string> format_text = arg_opt_str(format, "format");
  const std::uint8_t jpeg_quality = arg_u8(quality, "quality");

  std::vector<korvex_viewer::Output> outputs;
  if (want_terminal) outputs.emplace_back(korvex_viewer::TerminalOutput{});
  if (port) outputs.emplace_back(korvex_viewer::HttpOutput{*port});
  korvex::process_fork::watch_forks();
  new (self) PyViewer();
  self->viewer = std::make_unique<Viewer>(outputs, rate, is_png(format_text), jpeg_quality);
}

void viewer_feed_frame(PyViewer& self, nb::handle buf, nb::handle width, nb::handle height, nb::handle channels) {
  self.owner.ensure_owned(kInheritedViewer);
  std::vector<std::uint8_t> bytes = frame_argument(buf);
  const std::uint32_t w = arg_u32(width, "width");
  const std::uint32_t h = arg_u32(height, "height");
  const std::uint32_t c = arg_u32(channels, "channels");
  std::lock_guard<std::mutex> lock(self.mu);
  if (self.viewer) self.viewer->feed_frame(bytes, w, h, c);
}

void viewer_feed_hud(PyViewer& self, nb::handle step, nb::handle reward, nb::handle outcome, nb::handle model_ms,
                     nb::handle env_ms, nb::handle sps, nb::handle elapsed_s, nb::handle episode,
                     nb::handle episodes, nb::handle seed, nb::handle width, nb::handle height, nb::handle chunk_pos,
                     nb::handle chunk_len) {
  self.owner.ensure_owned(kInheritedViewer);
  korvex_viewer::Hud hud;
  hud.step = arg_i64(step, "step");
  hud.reward = arg_f64(reward, "reward");
  hud.outcome = arg_str(outcome, "outcome");
  hud.fps = 0.0;  // the viewer puts in its own drawing rate
  hud.model_ms = arg_f64(model_ms, "model_ms");
  hud.env_ms = arg_f64(env_ms, "env_ms");
  hud.sps = arg_f64(sps, "sps");
  hud.elapsed_s = arg_f64(elapsed_s, "elapsed_s");
  hud.episode = arg_i64(episode, "episode");
  hud.episodes = arg_i64(episodes, "episodes");
  hud.seed = arg_i64(seed, "seed");
  hud.width = arg_u32(width, "width");
  hud.height = arg_u32(height, "height");
  hud.chunk_pos = arg_i64(chunk_pos, "chunk_pos");
  hud.chunk_len = arg_i64(chunk_len, "chunk_len");
  std::lock_guard<std::mutex> lock(self.mu);
  if (self.viewer) self.viewer->feed_hud(std::move(hud));
}

void viewer_set_sources(PyViewer& self, nb::handle sources, nb::handle default_index) {
  self.owner.ensure_owned(kInheritedViewer);
  std::vector<std::string> labels =
      with_param_note("sources", [&] { return extract_vec<std::string>(sources, extract_str); });
  const std::uint64_t index = arg_u64(default_index, "default");
  std::lock_guard<std::mutex> lock(self.mu);
  if (self.viewer) {
    const auto clamped = static_cast<std::size_t>(std::min<std::uint64_t>(index, std::numeric_limits<std::size_t>::max()));
    self.viewer->set_sources(std::move(labels), clamped);
  }
}

nb::object viewer_selected_source(PyViewer& self) {
  self.owner.ensure_owned(kInheritedViewer);
  std::lock_guard<std::mutex> lock(self.mu);
  if (!self.viewer) return nb::none();
  std::optional<std::string> label = self.viewer->selected_source();
  if (!label) return nb::none();
  return nb::str(label->data(), label->size());
}

bool viewer_take_skip(PyViewer& self) {
  self.owner.ensure_owned(kInheritedViewer);
  std::lock_guard<std::mutex> lock(self.mu);
  return self.viewer && self.viewer->take_skip();
}

bool viewer_should_quit(PyViewer& self) {
  self.owner.ensure_owned(kInheritedViewer);
  std::lock_guard<std::mutex> lock(self.mu);
  return self.viewer && self.viewer->should_quit();
}

bool viewer_wants_frame(PyViewer& self) {
  self.owner.ensure_owned(kInheritedViewer);
  std::lock_guard<std::mutex> lock(self.mu);
  return self.viewer && self.viewer->wants_frame();
}

nb::list viewer_warnings(PyViewer& self) {
  self.owner.ensure_owned(kInheritedViewer);
  std::lock_guard<std::mutex> lock(self.mu);
  nb::list out;
  if (self.viewer) {
    for (const std::string& w : self.viewer->warnings()) out.append(nb::str(w.data(), w.size()));
  }
  return out;
}

void viewer_close(PyViewer& self) {
  self.owner.ensure_owned(kInheritedViewer);
  std::unique_ptr<Viewer> viewer;
  {
    std::lock_guard<std::mutex> lock(self.mu);
    viewer = std::move(self.viewer);
  }
  // Stopping the page server and joining the key thread wait on other
  // threads, none of which needs the interpreter: other Python threads run meanwhile.
  nb::gil_scoped_release released;
  viewer.reset();  // stops the page server, restores the terminal
}

// ---- PyVideoWriter

// The interpreter lock released around queueing a frame or taking a writer,
// which a daemon thread may be doing as the interpreter finalises. Taking
// the lock back then ends the thread by an unwind that must not cross the
// module's frames: the thread waits there for the process's end instead, as
// ended. Until the interpreter finalises, the lock is taken back as usual,
// also once the exit functions run: an exit function of the program's may
// stop such a thread and join it.
class UnlockedForQueue {
 public:
  UnlockedForQueue() : state_(PyEval_SaveThread()) {}
  ~UnlockedForQueue() {
    stop_here_if_ended_by_exit([&] { PyEval_RestoreThread(state_); });
  }
  UnlockedForQueue(const UnlockedForQueue&) = delete;
  UnlockedForQueue& operator=(const UnlockedForQueue&) = delete;

 private:
  PyThreadState* state_;
};

std::string already_finished_text() {
  return korvex_viewer::record::to_string(
      korvex_viewer::record::Error::of(korvex_viewer::record::Error::Kind::AlreadyFinished));
}

// How long the process's end waits for the recordings before it says which
// it waits for.
constexpr auto kExitMoment = std::chrono::milliseconds(500);
// How often a wait of the recorder's runs the program's signal handlers.
constexpr auto kSignalCheckPeriod = std::chrono::milliseconds(50);

bool ended_now(const korvex_base::ProcessThreads::Ended& ended) {
  return !ended.valid() || ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool all_ended(const std::vector<ThreadedVideoWriter::Completing>& completing) {
  for (const auto& c : completing) {
    if (!ended_now(c.ended)) return false;
  }
  return true;
}

// The failure of a recording completed where no caller hears of it (at the
// process's end, at a release), as the background logs its own.
void log_failure(const std::filesystem::path& path, const Outcome& outcome) {
  if (outcome) return;
  if (outcome.error().kind == korvex_viewer::record::Error::Kind::Superseded) {
    KVX_INFO(kLogTarget, "video recording {} let go unfinished was dropped: {}", path.string(), outcome.error());
  } else {
    KVX_WARN(kLogTarget, "video recording {} failed: {}", path.string(), outcome.error());
  }
}

// Which end of the process completes its recordings: the interpreter's exit
// (an exit function, on the exiting thread, once the program's other threads
// but its daemon threads have ended), or a multiprocessing worker's end (on
// a thread of its own, once the worker's other threads but its daemon
// threads have ended), which os._exit follows.
enum class ProcessEnd { interpreter_exit, worker_end };

// Waits until every recording has ended, the interpreter lock released in
// slices, and says after a moment which it waits for. False when a signal
// handler raised (a second Ctrl-C at the exit), which abandons the wait; off
// the main thread no handler runs, and nothing abandons it.
bool wait_for_recordings(const std::vector<ThreadedVideoWriter::Completing>& completing, ProcessEnd end) {
  const auto said_at = std::chrono::steady_clock::now() + kExitMoment;
  bool said = false;
  for (;;) {
    if (all_ended(completing)) return true;
    {
      nb::gil_scoped_release released;
      const auto until = std::chrono::steady_clock::now() + kSignalCheckPeriod;
      for (const auto& c : completing) {
        if (c.ended.valid()) c.ended.wait_until(until);
      }
    }
    if (all_ended(completing)) return true;
    if (!said && std::chrono::steady_clock::now() >= said_at) {
      said = true;
      for (const auto& c : completing) {
        if (ended_now(c.ended)) continue;
        if (end == ProcessEnd::interpreter_exit) {
          KVX_INFO(kLogTarget, "completing the recording {} before the program ends (Ctrl-C abandons it)",
                   c.path.string());
        } else {
          KVX_INFO(kLogTarget, "completing the recording {} before this process ends (a process ended sooner, by "
                   "a signal or os._exit, leaves what was recorded unfinished in {})", c.path.string(),
                   c.unfinished_path.string());
        }
      }
    }
    if (PyErr_CheckSignals() != 0) {
      PyErr_Clear();
      for (const auto& c : completing) {
        if (ended_now(c.ended)) continue;
        KVX_WARN(kLogTarget, "the recording {} was abandoned at exit: nothing was put there, and what was "
                 "recorded is left unfinished in {}", c.path.string(), c.unfinished_path.string());
      }
      return false;
    }
  }
}

struct TakenWriter {
  std::unique_ptr<ThreadedVideoWriter> writer;
  std::promise<Outcome> outcome;
  // Its encoder thread failed and write_frame raised it: nothing to log.
  bool failure_raised = false;
};

// The writers still open, taken from their objects, each of which keeps what
// the process's end makes of its recording.
std::vector<TakenWriter> take_open_writers() {
  std::vector<TakenWriter> taken;
  // The writers' mutexes are taken without the interpreter lock: a thread
  // queueing a frame holds one while it waits for room.
  nb::gil_scoped_release released;
  OpenWriters& writers = OpenWriters::process();
  std::lock_guard lock(writers.mu);
  for (PyVideoWriter* w : writers.writers) {
    std::lock_guard writer_lock(w->mu);
    if (!w->writer) continue;
    TakenWriter t{std::move(w->writer), {}, false};
    t.failure_raised = !t.writer->ended().valid();
    w->completed_at_end = t.outcome.get_future().share();
    taken.push_back(std::move(t));
  }
  writers.writers.clear();
  return taken;
}

// At the process's end (interpreter lock held): the writers still open are
// ended, and every recording completing in the background is waited for
// with them, so that a recording the program let go, or left open, is
// complete when the process ends, as promised. A thread still writing to a
// writer ended here (a daemon thread, which the interpreter is about to
// end) finds its frames dropped, and its finish() returns what the
// recording holds. A wait longer than a moment names each file it waits
// for; an exception a signal handler raises meanwhile (a second Ctrl-C)
// abandons the wait, naming the unfinished files left behind.
void complete_open_recordings(ProcessEnd end) {
  std::vector<TakenWriter> taken = take_open_writers();
  std::vector<ThreadedVideoWriter::Completing> completing = ThreadedVideoWriter::completing_in_background();
  for (TakenWriter& t : taken) {
    t.writer->end_queue();
    completing.push_back({t.writer->path(), t.writer->unfinished_path(), t.writer->ended()});
  }
  (void)wait_for_recordings(completing, end);
  for (TakenWriter& t : taken) {
    if (ended_now(t.writer->ended())) {
      Outcome outcome = t.writer->finish();
      if (!t.failure_raised) log_failure(t.writer->path(), outcome);
      t.outcome.set_value(std::move(outcome));
      continue;
    }
    // Abandoned: left to complete in the background, which the process no
    // longer waits for.
    t.outcome.set_value(tl::unexpected(korvex_viewer::record::Error::with_detail(
        korvex_viewer::record::Error::Kind::Io,
        fmt::format("the recording was abandoned at exit: what was recorded is left unfinished in {}",
                    t.writer->unfinished_path().string()))));
    t.writer.reset();
  }
}

void complete_recordings_at_exit() { complete_open_recordings(ProcessEnd::interpreter_exit); }

// Once in each process: a forked child's exit functions are its parent's
// copies, or none at all (a multiprocessing worker's on Python 3.13); a
// second registration only waits for nothing.
void complete_recordings_at_interpreter_exit() {
  static pid_t registered_in = 0;
  if (registered_in == ::getpid()) return;
  try {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { complete_recordings_at_exit(); }));
    registered_in = ::getpid();
  } catch (nb::python_error&) {
    PyErr_Clear();
  }
}

// A worker's end as the interpreter's exit would have it: its other threads
// first (but its daemon threads), then the recordings.
void complete_after_worker_threads() {
  nb::module_ threading = nb::module_::import_("threading");
  const nb::object self = threading.attr("current_thread")();
  const nb::object main = threading.attr("main_thread")();
  for (;;) {
    std::vector<nb::object> running;
    for (nb::handle thread : threading.attr("enumerate")()) {
      if (thread.is(self) || thread.is(main) || nb::cast<bool>(thread.attr("daemon"))) continue;
      running.push_back(nb::borrow(thread));
    }
    if (running.empty()) break;
    for (const nb::object& thread : running) thread.attr("join")();
  }
  complete_open_recordings(ProcessEnd::worker_end);
}

// multiprocessing ends a worker of any start method by calling threading's
// shutdown, which runs this before it waits for the worker's threads, and
// then (but for spawn, and on 3.13) leaves by os._exit, running no exit
// function: the recordings are completed on a thread of its own, not
// daemonic, that the shutdown waits for.
void at_worker_end() {
  // Listed twice in a child forked from a worker (the list is copied).
  static pid_t ended_in = 0;
  if (ended_in == ::getpid()) return;
  ended_in = ::getpid();
  try {
    nb::module_ threading = nb::module_::import_("threading");
    threading.attr("Thread")(nb::arg("target") = nb::cpp_function([] { complete_after_worker_threads(); }),
                             nb::arg("name") = "korvex-recordings-at-end", nb::arg("daemon") = false)
        .attr("start")();
  } catch (nb::python_error&) {
    // No thread once the interpreter finalises (3.12 on): its exit
    // functions, which follow its wait for the threads, complete them.
  }
}

bool in_multiprocessing_worker() {
  try {
    nb::object process = nb::module_::import_("sys").attr("modules").attr("get")("multiprocessing.process");
    return !process.is_none() && !process.attr("parent_process")().is_none();
  } catch (nb::python_error&) {
    return false;
  }
}

void complete_recordings_at_worker_end() {
  static pid_t registered_in = 0;
  if (registered_in == ::getpid()) return;
  try {
    nb::module_::import_("threading").attr("_register_atexit")(nb::cpp_function([] { at_worker_end(); }));
    registered_in = ::getpid();
  } catch (nb::python_error&) {
    // Already shutting down: the writer is made during the worker's end.
  }
}

// Raises, at the main thread's next check, what a signal handler raised in
// a wait that cannot raise it (a release).
int raise_later(void* error) {
  std::unique_ptr<CapturedPyError> raised(static_cast<CapturedPyError*>(error));
  raised->restore();
  return -1;
}

// A child process (forked, or a multiprocessing worker of any start method)
// often ends by os._exit, which waits for no thread (a fork or forkserver
// worker does, and a Pool terminates its workers once their results are
// in): a writer let go there is completed before the release returns,
// interpreter lock released. A signal handler that raises (Ctrl-C) ends the
// wait, leaving the recording to the background, and what it raised comes
// at the program's next instruction.
void complete_at_release(std::unique_ptr<ThreadedVideoWriter> writer) {
  const std::string path = writer->path().string();
  KVX_DEBUG(kLogTarget, "video recording {} released before finish in a child process: completing it now, since "
            "the child's end may not wait for it", path);
  writer->end_queue();
  const korvex_base::ProcessThreads::Ended ended = writer->ended();
  if (!ended_now(ended)) {
    // What the program is raising, where its unwinding let the writer go,
    // waits aside while the program's signal handlers run.
    CapturedPyError raising = CapturedPyError::fetch();
    std::optional<CapturedPyError> raised;
    if (interpreter_finalizing()) {
      ended.wait();  // no other thread runs Python any more
    } else {
      ReleasedGil unlocked;
      while (ended.wait_for(kSignalCheckPeriod) != std::future_status::ready) {
        if ((raised = detail::check_python_signals())) break;
      }
    }
    if (raised) {
      KVX_WARN(kLogTarget, "completing the recording {} was interrupted: it completes in the background, and a "
               "process that ends sooner (by os._exit, or killed) leaves what was recorded unfinished in {}",
               path, writer->unfinished_path().string());
      writer.reset();
      auto* later = new CapturedPyError(std::move(*raised));
      if (Py_AddPendingCall(raise_later, later) != 0) {
        later->restore();
        PyErr_WriteUnraisable(nullptr);
        delete later;
      }
    }
    raising.restore();
    if (raised) return;
  }
  log_failure(writer->path(), writer->finish());
}

void writer_init(PyVideoWriter* self, nb::handle path, nb::handle width, nb::handle height, nb::handle fps,
                 nb::handle quality) {
  const std::string file = arg_str(path, "path");
  const std::uint32_t w = arg_u32(width, "width");
  const std::uint32_t h = arg_u32(height, "height");
  const std::uint32_t rate = arg_u32(fps, "fps");
  const std::uint8_t q = arg_u8(quality, "quality");
  korvex::process_fork::watch_forks();
  complete_recordings_at_interpreter_exit();
  const bool worker = in_multiprocessing_worker();
  if (worker) complete_recordings_at_worker_end();
  // Unlocked: making the encoder may wait while another writer's encoder is
  // made or ended.
  auto writer = [&] {
    ReleasedGil unlocked;
    return ThreadedVideoWriter::create(file, w, h, rate, q);
  }();
  if (!writer) raise_runtime_error(korvex_viewer::record::to_string(writer.error()));
  new (self) PyVideoWriter();
  self->writer = std::make_unique<ThreadedVideoWriter>(std::move(*writer));
  self->width = w;
  self->height = h;
  self->in_child = worker || ::getpid() != g_loaded_in || forked_from_parent();
  // A multiprocessing worker's end completes its open writers; a plain forked
  // child may leave by os._exit, where nothing runs. Nothing is lost yet: the
  // README says what such an end leaves.
  if (self->in_child && !worker) {
    KVX_DEBUG(kLogTarget, "video recording {} is made in a forked child: if the child leaves by os._exit, or is "
              "killed, before finishing it or letting it go, what was recorded is left unfinished in {}",
              self->writer->path().string(), self->writer->unfinished_path().string());
  }
  OpenWriters::process().add(self);
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape.front());
  return fmt::format("({})", fmt::join(shape, ", "));
}

// What the encoder thread would refuse only later (a frame of another size,
// a channel count it cannot take, too few bytes), and what it would encode
// as garbage (an array of another shape, a buffer of another length), is
// refused here, while the caller still knows which frame it was.
void check_frame(const PyVideoWriter& self, const Uint8Buffer& frame, std::uint32_t w, std::uint32_t h,
                 std::uint32_t c) {
  if (w != self.width || h != self.height) {
    raise_value_error(
        fmt::format("frame is {}x{}, but this writer records {}x{} frames", w, h, self.width, self.height));
  }
  if (c != 1 && c != 3 && c != 4) raise_value_error(fmt::format("channels must be 1, 3 or 4, got {}", c));
  const std::vector<std::size_t> hwc{h, w, c};
  const bool grey_hw = c == 1 && frame.shape == std::vector<std::size_t>{h, w};
  if (frame.shape.size() >= 2 && frame.shape != hwc && !grey_hw) {
    raise_value_error(fmt::format("buf has shape {}, but a {}x{} frame with {} channels has shape {}",
                                  shape_text(frame.shape), w, h, c, shape_text(hwc)));
  }
  const std::uint64_t need = std::uint64_t{w} * h * c;
  if (frame.bytes.size() != need) {
    raise_value_error(fmt::format("buf holds {} bytes, but a {}x{} frame with {} channels has {}", frame.bytes.size(),
                                  w, h, c, need));
  }
}

void writer_write_frame(PyVideoWriter& self, nb::handle buf, nb::handle width, nb::handle height,
                        nb::handle channels) {
  self.owner.ensure_owned(kInheritedWriter);
  Uint8Buffer frame = with_param_note("buf", [&] { return uint8_buffer(buf); });
  const std::uint32_t w = arg_u32(width, "width");
  const std::uint32_t h = arg_u32(height, "height");
  const std::uint32_t c = arg_u32(channels, "channels");
  check_frame(self, frame, w, h, c);
  std::optional<std::string> failure;
  bool completed_at_end = false;
  {
    UnlockedForQueue unlocked;
    std::lock_guard<std::mutex> lock(self.mu);
    if (!self.writer) {
      completed_at_end = self.completed_at_end.valid();
      if (!completed_at_end) failure = already_finished_text();
    } else if (auto pushed = self.writer->push(std::move(frame.bytes), w, h, c); !pushed) {
      failure = korvex_viewer::record::to_string(pushed.error());
    }
  }
  // The process's end completed the recording under this thread (a daemon
  // thread still writing as the program ended): the frame is not recorded,
  // and nothing is raised into a thread the interpreter is about to end.
  if (completed_at_end) return;
  if (failure) raise_runtime_error(*failure);
}

// A finish() after the process's end took the writer (on a thread still
// running then): what the end made of the recording, once it is made.
nb::tuple finish_completed_at_end(const std::shared_future<Outcome>& completed) {
  if (completed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::optional<CapturedPyError> raised;
    {
      ReleasedGil unlocked;
      while (completed.wait_for(kSignalCheckPeriod) != std::future_status::ready) {
        if ((raised = detail::check_python_signals())) break;
      }
    }
    if (raised) raised->raise();
  }
  const Outcome& outcome = completed.get();
  if (!outcome) raise_runtime_error(korvex_viewer::record::to_string(outcome.error()));
  return nb::make_tuple(outcome->frames, outcome->width, outcome->height);
}

constexpr ForkedChildPlace kFinishPlace{nullptr, "a video writer's finish()", "the wait", "the wait"};

nb::tuple writer_finish(PyVideoWriter& self) {
  self.owner.ensure_owned(kInheritedWriter);
  std::unique_ptr<ThreadedVideoWriter> writer;
  std::shared_future<Outcome> completed_at_end;
  {
    UnlockedForQueue unlocked;
    std::lock_guard<std::mutex> lock(self.mu);
    writer = std::move(self.writer);
    if (!writer) completed_at_end = std::exchange(self.completed_at_end, {});
  }
  if (!writer) {
    if (!completed_at_end.valid()) raise_runtime_error(already_finished_text());
    return finish_completed_at_end(completed_at_end);
  }
  OpenWriters::process().remove(&self);
  writer->end_queue();
  const korvex_base::ProcessThreads::Ended ended = writer->ended();
  // Waits for the encoder thread; a handler that raises (Ctrl-C) ends the
  // wait and leaves the recording to complete in the background (and at
  // the interpreter's exit at the latest). In a child a handler forked, the
  // writer is its parent's.
  std::optional<CapturedPyError> raised = leaving_forked_children(
      kFinishPlace,
      [&]() -> std::optional<CapturedPyError> {
        if (!ended.valid()) return std::nullopt;
        ReleasedGil unlocked;
        while (ended.wait_for(kSignalCheckPeriod) != std::future_status::ready) {
          if (auto r = detail::check_python_signals()) return r;
        }
        return std::nullopt;
      },
      [&] { (void)writer.release(); });
  if (raised) {
    writer.reset();
    raised->raise();
  }
  tl::expected<korvex_viewer::record::Stats, korvex_viewer::record::Error> stats = writer->finish();
  writer.reset();
  if (!stats) raise_runtime_error(korvex_viewer::record::to_string(stats.error()));
  return nb::make_tuple(stats->frames, stats->width, stats->height);
}

}  // namespace

void register_viewer_classes(nb::module_& m) {
  auto any = [](const char* name) { return nb::arg(name).none(); };

  nb::class_<PyViewer> viewer(
      m, "PyViewer",
      "PyViewer(terminal=True, http_port=None, fps=30, format=None, quality=75)\n--\n\n"
      "Native debug viewer: shows one HWC uint8 frame per step (the selected camera) with\n"
      "a HUD of the step's numbers, in the terminal and/or on a local web page.\n\n"
      "terminal: draw in this terminal (kitty, iTerm2 or half blocks). http_port: also\n"
      "serve a page on 127.0.0.1 at that port. fps: the most frames drawn a second.\n"
      "format: \"png\" for the page's frames, else JPEG at `quality` (1 to 100). An output\n"
      "that cannot come up is left out and reported by `warnings()`.");
  viewer
      .def("__init__", &viewer_init, nb::arg("terminal").none() = true, nb::arg("http_port").none() = nb::none(),
           nb::arg("fps").none() = 30, nb::arg("format").none() = nb::none(), nb::arg("quality").none() = 75,
           nb::sig("def __init__(self, terminal=True, http_port=None, fps=30, format=None, quality=75)"))
      .def("feed_frame", &viewer_feed_frame, any("buf"), any("width"), any("height"), any("channels"),
           nb::sig("def feed_frame(self, buf, width, height, channels)"),
           "Feed one contiguous HWC uint8 frame for the selected source.")
      .def("feed_hud", &viewer_feed_hud, any("step"), any("reward"), any("outcome"), nb::kw_only(),
           nb::arg("model_ms").none() = 0.0, nb::arg("env_ms").none() = 0.0, nb::arg("sps").none() = 0.0,
           nb::arg("elapsed_s").none() = 0.0, nb::arg("episode").none() = 0, nb::arg("episodes").none() = 0,
           nb::arg("seed").none() = -1, nb::arg("width").none() = 0, nb::arg("height").none() = 0,
           nb::arg("chunk_pos").none() = 0, nb::arg("chunk_len").none() = 0,
           nb::sig("def feed_hud(self, step, reward, outcome, *, model_ms=0.0, env_ms=0.0, sps=0.0, elapsed_s=0.0, "
                   "episode=0, episodes=0, seed=..., width=0, height=0, chunk_pos=0, chunk_len=0)"),
           "Update the HUD: step / cumulative reward / outcome (all computed by the caller)\n"
           "plus optional metrics the caller measures \u2014 model & env step timing, steps per\n"
           "second, episode elapsed, episode index/count/seed, action-chunk replay position,\n"
           "and the selected source's frame size. The viewer fills in its own draw fps. The\n"
           "metrics are optional: episodes=0, a negative seed, width=0 and chunk_len below 2\n"
           "leave their parts out.")
      .def("set_sources", &viewer_set_sources, any("sources"), any("default"),
           nb::sig("def set_sources(self, sources, default)"),
           "Declare the selectable camera labels and the initial selection index.")
      .def("selected_source", &viewer_selected_source, nb::sig("def selected_source(self)"),
           "The currently-selected source label (key thread or browser), or `None`.")
      .def("take_skip", &viewer_take_skip, nb::sig("def take_skip(self)"),
           "Take (and clear) a pending \"end this episode early\" request (the `n` key or the\n"
           "`/skip` route). Poll it each step and end the episode early when it is True --\n"
           "a soft, non-failure advance, distinct from `should_quit` stopping the whole run.")
      .def("should_quit", &viewer_should_quit, nb::sig("def should_quit(self)"),
           "Whether the user asked to quit via the terminal (q / Esc / Ctrl-C). Poll it each\n"
           "step and stop when it is True, since raw mode swallows the real SIGINT.")
      .def("wants_frame", &viewer_wants_frame, nb::sig("def wants_frame(self)"),
           "Whether the throttle would draw now \u2014 gate an expensive frame fetch on this.")
      .def("warnings", &viewer_warnings, nb::sig("def warnings(self)"),
           "Setup warnings (a backend that failed to come up), as a list of str.")
      .def("close", &viewer_close, nb::sig("def close(self)"),
           "Tear down the viewer (restores the terminal / stops the HTTP server).");

  nb::class_<PyVideoWriter> writer(
      m, "PyVideoWriter",
      "PyVideoWriter(path, width, height, fps=30, quality=60)\n--\n\n"
      "Native AV1 recorder: encodes HWC uint8 frames to an `.mp4` on a dedicated\n"
      "encoder thread (no ffmpeg), fed one camera's frames per step. `write_frame`\n"
      "only copies the frame and queues it, so the caller's loop overlaps env stepping\n"
      "with encoding.\n\n"
      "path: the file to write; width, height: the frames' size; fps: frames a second;\n"
      "quality: 1 (worst) to 100 (best). The recording is written to a hidden file\n"
      "beside `path` and put at `path` when complete: what stood there stays until then,\n"
      "and a recording of no frame, or one that failed, leaves it as it was. `finish()`\n"
      "waits until the file is complete (Ctrl-C ends the wait, and the recording is then\n"
      "completed in the background); a writer released unfinished completes it in the\n"
      "background (in a child process, before the release returns), and the program's\n"
      "end, or a multiprocessing worker's, waits for such recordings. Of two writers of\n"
      "one path in a process, the one created last has it: the older one's `finish()`\n"
      "raises RuntimeError. Raises RuntimeError when the file or the encoder cannot be\n"
      "set up, and at once for a path that is not a regular file (a FIFO, a device).");
  writer
      .def("__init__", &writer_init, any("path"), any("width"), any("height"), nb::arg("fps").none() = 30,
           nb::arg("quality").none() = 60, nb::sig("def __init__(self, path, width, height, fps=30, quality=60)"))
      .def("write_frame", &writer_write_frame, any("buf"), any("width"), any("height"), any("channels"),
           nb::sig("def write_frame(self, buf, width, height, channels)"),
           "Queue one contiguous HWC uint8 frame (`channels` = 1/3/4) for encoding.\n\n"
           "`buf` is any C-contiguous uint8 buffer (bytes, a flat memoryview, a\n"
           "numpy array) -- read through the buffer protocol, so the only Python-side\n"
           "copy is the one that hands the frame to the encoder thread. A frame that\n"
           "does not fit the writer (another size, channel count or buffer length)\n"
           "raises ValueError at once and is not queued; an encode failure surfaces on\n"
           "a later call (or at `finish`), never silently.")
      .def("finish", &writer_finish, nb::sig("def finish(self)"),
           "Drain the encoder and finalize the file; returns `(frame_count, width, height)`.\n\n"
           "The first encoding or write failure (a full disk) raises RuntimeError here, as\n"
           "it does at the first `write_frame` after it.");
}

}  // namespace korvex_py
