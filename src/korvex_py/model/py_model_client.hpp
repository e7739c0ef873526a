// The Python class `PyModelClient`: a served model used from Python on behalf
// of one environment route, the model-side mirror of `PyEnvClient`. Each
// network operation blocks on the shared model runtime with the interpreter
// lock released, under the constructor's time limits.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "korvex/model/remote_model.hpp"
#include "korvex_base/async/async_mutex.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_py/env_client/env_client_object.hpp"
#include "korvex_py/support/fork_guard.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct PyModelClient {
  // Shared with the operations run for it, so one abandoned at its deadline
  // can finish without the object; `busy` lets one operation at a time in.
  // Null once closed: the Join stream goes with it.
  std::shared_ptr<korvex::model::RemoteModel> remote;
  // Until the close has let go of the connection.
  std::shared_ptr<TransportUse> use;
  std::shared_ptr<korvex_base::async::AsyncMutex> busy;
  korvex_spaces::SpaceSpec observation_space;
  korvex_spaces::SpaceSpec action_space;
  std::string env_id;
  std::string address;
  std::optional<korvex_base::Duration> request_timeout;
  BorrowFlag borrow;
  ProcessBound owner;

  PyModelClient() = default;
  PyModelClient(const PyModelClient&) = delete;
  PyModelClient& operator=(const PyModelClient&) = delete;
  // A copy inherited by a forked child lets its connection go untouched:
  // the connection and its runtime are the parent's.
  ~PyModelClient() {
    if (owner.inherited()) (void)new std::shared_ptr<korvex::model::RemoteModel>(std::move(remote));
  }
};

// Registers `PyModelClient`.
void register_model_client(nb::module_& m);

}  // namespace korvex_py
