#include "korvex_py/cli/run_cli.hpp"

#include <exception>
#include <string>
#include <vector>

#include "korvex_base/async/block_on.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_base/exception_text.hpp"
#include "korvex_base/text.hpp"
#include "korvex_cli/lib/run_cli.hpp"
#include "korvex_py/env_server/py_environment.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"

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
    PythonEntry entry;
    if (!entry.entered()) return tl::unexpected(korvex_cli::Error("the interpreter is exiting"));
    using R = tl::expected<void, korvex_cli::Error>;
    return stop_here_if_ended_by_exit([&]() -> R {
      nb::gil_scoped_acquire gil;
      return stop_here_if_ended_by_exit([&]() -> R {
        try {
          f();
          return {};
        } catch (nb::python_error& e) {
          return tl::unexpected(korvex_cli::Error(python_error_text(e)));
        } catch (const nb::builtin_exception& e) {
          return tl::unexpected(korvex_cli::Error(builtin_exception_text(e)));
        }
      });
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

int run_cli(nb::handle args) {
  std::vector<std::string> words =
      with_param_note("args", [&] { return extract_vec<std::string>(args, extract_str); });
  nb::module_ sys = nb::module_::import_("sys");
  nb::object out = sys.attr("stdout");
  nb::object err = sys.attr("stderr");
  bool out_tty = stream_isatty(out);
  bool err_tty = stream_isatty(err);

  std::optional<tl::expected<int, korvex_cli::Error>> result;
  std::string fault;
  {
    PyStream out_writer(std::move(out));
    PyStream err_writer(std::move(err));
    {
      ReleasedGil released;
      try {
        korvex_base::async::Runtime runtime(korvex_base::async::Runtime::Options{"korvex-cli", 0, 1});
        result = korvex_base::async::block_on(
            runtime, korvex_cli::lib::run_cli(std::move(words), out_writer, err_writer, out_tty, err_tty));
      } catch (...) {
        fault = korvex_base::exception_text(std::current_exception());
      }
    }
    // The writers drop their stream references here, with the lock held.
  }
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
