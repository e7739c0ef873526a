#include "korvex_py/cli/run_cli.hpp"
#include "korvex_py/support/c_api.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "korvex/process_fork.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_base/exception_text.hpp"
#include "korvex_base/text.hpp"
#include "korvex_cli/lib/run_cli.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/fork_guard.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace {

// A writer over one Python text stream. The command line runs on the
// runtime's threads, so each call takes the interpreter lock for its one
// `write` or `flush` and gives it back.
class PyStream final : public korvex_cli::Writer {
 public:
  explicit PyStream(nb::object stream) : stream_(std::move(stream)) {}

  tl::expected<void, korvex_cli::Error> write_all(std::string_view bytes) override {
    if (bytes.empty()) return {};
    std::string text = korvex_base::decode_utf8_lossy(bytes);
    return call([&] { stream_.attr("write")(nb::str(text.data(), text.size())); });
  }

  tl::expected<void, korvex_cli::Error> flush() override {
    return call([&] { stream_.attr("flush")(); });
  }

 private:
  template <typename F>
  tl::expected<void, korvex_cli::Error> call(F&& f) {
    return call_python<void>(std::forward<F>(f)).map_error([](const PythonFailure& failure) {
      if (failure.kind == PythonFailure::Kind::exiting) return korvex_cli::Error("the interpreter is exiting");
      return korvex_cli::Error(failure.text);
    });
  }

  nb::object stream_;
};

// False for anything but a True result: no method, an exception, a non-bool.
bool stream_isatty(nb::handle stream) {
  PyObject* result = PyObject_CallMethod(stream.ptr(), "isatty", nullptr);
  if (result == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool tty = PyBool_Check(result) && result == Py_True;
  Py_DECREF(result);
  return tty;
}

// A command-line word as bytes. A word that is no valid Unicode (the
// surrogate escapes Python puts in sys.argv for bytes that are not UTF-8)
// keeps its bad bytes, so the parser reports it as a usage error.
std::string extract_word(nb::handle item) {
  if (!PyUnicode_Check(item.ptr())) return extract_str(item);
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &size)) {
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  for (const char* handler : {"surrogateescape", "surrogatepass"}) {
    if (PyObject* bytes = PyUnicode_AsEncodedString(item.ptr(), "utf-8", handler)) {
      std::string word(capi::bytes_data(bytes), static_cast<std::size_t>(capi::bytes_size(bytes)));
      Py_DECREF(bytes);
      return word;
    }
    PyErr_Clear();
  }
  return std::string("\xff");
}

// How often the waiting thread takes the lock to run Python's signal handlers.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

using Outcome = tl::expected<int, korvex_cli::Error>;

// Runs the command line on `runtime` and waits for it, looking at Python's
// pending signals every `kSignalCheckInterval`. A handler that raises (the
// default one for Ctrl-C raises KeyboardInterrupt) interrupts the run; the
// exception is kept in `raised` and the run's own end is still awaited, so
// nothing it holds outlives this call. Called without the interpreter lock.
Outcome run_watching_signals(korvex_base::async::Runtime& runtime, std::vector<std::string> words,
                             korvex_cli::Writer& out, korvex_cli::Writer& err, bool out_tty, bool err_tty,
                             std::optional<nb::python_error>& raised) {
  korvex_cli::Interrupt interrupt;
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = done->get_future();
  // A strand: the run races its sleeps with the interrupt.
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 korvex_cli::lib::run_cli(std::move(words), out, err, out_tty, err_tty,
                                          korvex_cli::auth::system_clock(), interrupt),
                 [done](std::exception_ptr e, Outcome value) {
                   if (e) {
                     done->set_exception(e);
                   } else {
                     done->set_value(std::move(value));
                   }
                 });
  while (outcome.wait_for(kSignalCheckInterval) != std::future_status::ready) {
    // Refused once the interpreter exits: no handler runs any more.
    const std::uint64_t generation = korvex::process_fork::fork_generation();
    auto signalled = call_python<bool>([&] {
      if (PyErr_CheckSignals() == 0) return false;
      // In a child a handler forked, what it raised leaves through the gate
      // as raised (ForkedCall).
      if (korvex::process_fork::fork_generation() != generation) throw nb::python_error();
      raised.emplace();  // takes the handler's exception out of the interpreter
      return true;
    });
    if (signalled && *signalled) {
      interrupt.raise();
      break;
    }
  }
  return outcome.get();
}

int run_cli(nb::handle args) {
  std::vector<std::string> words =
      with_param_note("args", [&] { return extract_vec<std::string>(args, extract_word); });
  nb::module_ sys = nb::module_::import_("sys");
  nb::object out = sys.attr("stdout");
  nb::object err = sys.attr("stderr");
  bool out_tty = stream_isatty(out);
  bool err_tty = stream_isatty(err);

  std::optional<Outcome> result;
  std::string fault;
  std::optional<nb::python_error> raised;
  {
    PyStream out_writer(std::move(out));
    PyStream err_writer(std::move(err));
    {
      ReleasedGil released;
      // The commands that serve or connect use gRPC until the run ends.
      TransportUse use;
      try {
        korvex_base::async::Runtime runtime(korvex_base::async::Runtime::Options{"korvex-cli", 0, 1});
        result = run_watching_signals(runtime, std::move(words), out_writer, err_writer, out_tty, err_tty, raised);
      } catch (...) {
        fault = korvex_base::exception_text(std::current_exception());
      }
    }
    // The writers drop their stream references here, with the lock held.
  }
  // The signal handler's exception (KeyboardInterrupt for Ctrl-C) goes on
  // up: the run has stopped and printed nothing more.
  if (raised) throw std::move(*raised);
  if (!result) raise_runtime_error(fault);
  if (!*result) raise_runtime_error(korvex_cli::to_string(result->error()));
  return **result;
}

}  // namespace

void register_cli(nb::module_& m) {
  m.def("run_cli", &run_cli, nb::arg("args"), nb::sig("def run_cli(args: list[str]) -> int"),
        "Run the embedded `korvex` CLI.\n\n"
        "`args` are the command-line words without the program name. Output goes to sys.stdout and "
        "sys.stderr; the exit status (0, 1 or 2) is returned, never passed to sys.exit.");
}

}  // namespace korvex_py
