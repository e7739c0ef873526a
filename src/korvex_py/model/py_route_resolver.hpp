// The route resolver over a Python model's `configure_fn`: shown the
// environment's contract, it answers None (the route is spec-less) or a dict
// with the adapter plan and the host-side transforms, which becomes the
// route's configuration. The call runs on the model runtime's blocking pool
// with the interpreter lock held throughout.
#pragma once

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "korvex_py/support/python_gate.hpp"
#include "korvex_runtime/model/route_resolver.hpp"

namespace korvex_py {

class PyRouteResolver final : public korvex_runtime::model::RouteResolver {
 public:
  PyRouteResolver(SharedPyObject configure_fn, asio::any_io_executor blocking)
      : configure_fn_(std::move(configure_fn)), blocking_(std::move(blocking)) {}

  asio::awaitable<korvex_runtime::model::Result<std::optional<korvex_runtime::model::RouteConfig>>> resolve(
      std::string env_id, korvex_runtime::model::ContractHandle contract) override;

 private:
  SharedPyObject configure_fn_;
  asio::any_io_executor blocking_;
};

}  // namespace korvex_py
