// Argument conversion and error mapping of the sandbox functions. Every
// failure is a RuntimeError with the sandbox's text, except a bad
// vectorization mode (ValueError, raised before anything else is looked at);
// the reap never raises.
#include "korvex_py/sandbox/sandbox_functions.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/reader.hpp"
#include "korvex_sandbox/start_env.hpp"
#include "korvex_sandbox/stop_env.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/fork_guard.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

namespace json = korvex_base::json;
using korvex_sandbox::SandboxOptions;

// Converts Python arguments into plain C++ values, does the docker work with the interpreter lock
// released, and turns failures back into Python exceptions. A start reads all its Python objects
// first; the lambda that parses the source, decodes the kwargs and starts the container sees only
// native values. Failures inside it travel as strings, because a Python exception can't be raised
// without the lock, and are raised once the lock is back. Stopping follows the same pattern and
// needs nothing but the container id that a start returned.
std::vector<std::string> opt_text_list(nb::handle obj, const char* name) {
  if (obj.is_none()) return {};
  return with_param_note(name, [&] { return extract_vec<std::string>(obj, extract_str); });
}

bool bool_arg(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_bool(obj); });
}

// Touches no Python object, so it may run while the interpreter lock is released. Both failures
// come back as text, and the caller decides which exception carries them.
tl::expected<std::map<std::string, json::Value>, std::string> decode_kwargs(const std::string& text) {
  json::Reader reader(text);
  auto value = reader.read_value();
  // An error from `finish` replaces the value already read, so a failed read and a failed finish
  // leave through the same check below.
  if (value) {
    if (auto end = reader.finish(); !end) value = tl::unexpected(end.error());
  }
  if (!value) return tl::unexpected("ValueError: kwargs must be valid JSON: " + json::to_string(value.error()));
  // `get_if` gives null for the other kinds of value, so well-formed JSON such as `[1]` or `3` is
  // refused here and not as a syntax error.
  auto* object = std::get_if<json::Object>(&value->data);
  if (object == nullptr) return tl::unexpected(std::string("ValueError: kwargs JSON must decode to an object"));
  std::map<std::string, json::Value> kwargs;
  // When two members share a key the later one wins: a=1 followed by a=2 leaves a=2. Keys and
  // values are moved out of `value`, which is not read again.
  for (json::Member& m : *object) kwargs.insert_or_assign(std::move(m.key), std::move(m.value));
  return kwargs;
}

// Arguments are converted in parameter order, then the mode is parsed, and only then the source
// text and the kwargs. A bad mode is therefore reported even when the source is malformed too.
nb::dict sandbox_start_env(nb::handle source, nb::handle base_image, nb::handle korvex_package, nb::handle packages,
                           nb::handle imports, nb::handle kwargs_json, nb::handle num_envs,
                           nb::handle vectorization_mode, nb::handle trust_remote_code,
                           nb::handle allow_unpinned_hf, nb::handle build_memory) {
  // Its readiness probe connects over gRPC.
  ensure_transport_usable("a sandbox environment");
  // Lives until the function returns, so it spans the docker work as well as the argument reading.
  // It is not constructed when the check above raises.
  TransportUse use;
  std::string source_text = arg_str(source, "source");
  SandboxOptions options;
  options.base_image = arg_opt_str(base_image, "base_image");
  options.korvex_package = arg_opt_str(korvex_package, "korvex_package");
  options.packages = opt_text_list(packages, "packages");
  options.imports = opt_text_list(imports, "imports");
  // Stays text for now; it is decoded after the source has been parsed, so a bad source is
  // reported ahead of bad kwargs.
  std::optional<std::string> kwargs_text = arg_opt_str(kwargs_json, "kwargs_json");
  options.num_envs = static_cast<std::size_t>(arg_u64(num_envs, "num_envs"));
  std::optional<std::string> mode_text = arg_opt_str(vectorization_mode, "vectorization_mode");
  options.trust_remote_code = bool_arg(trust_remote_code, "trust_remote_code");
  options.allow_unpinned_hf = bool_arg(allow_unpinned_hf, "allow_unpinned_hf");
  options.build_memory = arg_opt_str(build_memory, "build_memory");

  // Must come before the lock is released, since a bad mode raises right here. An omitted mode
  // reaches the parser as an empty optional.
  auto mode = korvex_sandbox::parse_vectorization_mode(mode_text);
  if (!mode) raise_value_error(korvex_sandbox::to_string(mode.error()));
  options.vectorization_mode = *mode;

  // Declared outside the block so that it outlives the release guard; the raise and the dict below
  // need the lock held again.
  tl::expected<korvex_sandbox::RunResult, std::string> result;
  {
    nb::gil_scoped_release release;
    result = [&]() -> tl::expected<korvex_sandbox::RunResult, std::string> {
      auto parsed = korvex_sandbox::EnvironmentSourceRef::parse(source_text);
      if (!parsed) return tl::unexpected(korvex_sandbox::to_string(parsed.error()));
      // Omitted kwargs leave the options' default in place, while the text `{}` assigns an empty
      // map.
      if (kwargs_text) {
        auto kwargs = decode_kwargs(*kwargs_text);
        if (!kwargs) return tl::unexpected(std::move(kwargs.error()));
        options.kwargs = std::move(*kwargs);
      }
      // Source and options are both moved away, so neither may be read after this call.
      auto started = korvex_sandbox::start_env(std::move(*parsed), std::move(options));
      if (!started) return tl::unexpected(korvex_sandbox::to_string(started.error()));
      return std::move(*started);
    }();
  }
  if (!result) raise_runtime_error(result.error());
  nb::dict out;
  // Pointer and length are passed together, so a NUL inside the text would not cut it short.
  out["requested_source"] = nb::str(result->requested_source.c_str(), result->requested_source.size());
  out["resolved_source"] = nb::str(result->resolved_source.c_str(), result->resolved_source.size());
  out["address"] = nb::str(result->address.c_str(), result->address.size());
  out["container_id"] = nb::str(result->container_id.c_str(), result->container_id.size());
  return out;
}

// The id is copied into a C++ string before the lock is released, because reading a Python string
// needs the lock. `r` starts out as success and is overwritten by the stop's result.
void sandbox_stop_env(nb::handle container_id) {
  std::string id = arg_str(container_id, "container_id");
  tl::expected<void, korvex_sandbox::SandboxError> r;
  {
    nb::gil_scoped_release release;
    r = korvex_sandbox::stop_container(id);
  }
  if (!r) raise_runtime_error(korvex_sandbox::to_string(r.error()));
}

// The guard covers the whole body, so nothing added here may touch a Python object or raise a
// Python exception.
void sandbox_reap_orphans() {
  nb::gil_scoped_release release;
  // Best effort by design: the removed ids and any failure are dropped.
  (void)korvex_sandbox::reap_orphaned_containers();
}

}  // namespace

void register_sandbox_functions(nb::module_& m) {
  // `.none()` lets None past the binding layer's own argument check, so it reaches the argument
  // readers above.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  // The defaults appear twice, as argument values and in the signature text, which nanobind shows
  // as written. A changed default has to be changed in both places.
  m.def("sandbox_start_env", &sandbox_start_env, nb::arg("source").none(), nb::kw_only(), none("base_image"),
        none("korvex_package"), none("packages"), none("imports"), none("kwargs_json"),
        nb::arg("num_envs").none() = nb::int_(1), none("vectorization_mode"),
        nb::arg("trust_remote_code").none() = nb::bool_(false), nb::arg("allow_unpinned_hf").none() = nb::bool_(false),
        none("build_memory"),
        nb::sig("def sandbox_start_env(source, *, base_image=None, korvex_package=None, packages=None, "
                "imports=None, kwargs_json=None, num_envs=1, vectorization_mode=None, trust_remote_code=False, "
                "allow_unpinned_hf=False, build_memory=None)"),
        "Build a Docker image for an environment source and serve it from a container;\n"
        "returns once its environment service answers.\n\n"
        "source: a Gymnasium id (\"CartPole-v1\", \"gym://CartPole-v1\") or a Hugging Face\n"
        "repository \"hf://org/repo@commit\" (needs trust_remote_code, and allow_unpinned_hf\n"
        "unless pinned to a full commit id). base_image: the image built from\n"
        "(KORVEX_SANDBOX_BASE_IMAGE, else \"python:3.11-slim\" from Docker Hub).\n"
        "korvex_package: the korvex to install (a pip requirement, a wheel path, or \"local\"\n"
        "for the wheel `make wheel` left in python/korvex/dist); packages, imports: further\n"
        "pip requirements and modules to import; kwargs_json: a JSON object of keyword\n"
        "arguments for making the environment; num_envs, vectorization_mode (\"sync\" or\n"
        "\"async\"): how many environments it serves and how; build_memory: the image\n"
        "build's memory bound.\n\n"
        "Returns a dict with \"requested_source\", \"resolved_source\", \"address\"\n"
        "(\"tcp://127.0.0.1:{port}\", for `PyEnvClient` or `PyVectorEnvClient`) and\n"
        "\"container_id\" (for `sandbox_stop_env`). Raises ValueError for a bad\n"
        "vectorization_mode, RuntimeError when the start fails (the container it made is\n"
        "removed).");
  m.def("sandbox_stop_env", &sandbox_stop_env, nb::kw_only(), nb::arg("container_id").none(),
        nb::sig("def sandbox_stop_env(*, container_id)"),
        "Stop and remove a container that `sandbox_start_env` started; one already gone\n"
        "is fine. Raises RuntimeError when docker fails or the container is not a sandbox's.");
  m.def("sandbox_reap_orphans", &sandbox_reap_orphans, nb::sig("def sandbox_reap_orphans()"),
        "Stop and remove sandbox containers whose starting process has exited (every\n"
        "start does this first). Best effort: never raises.");
}

}  // namespace korvex_py
