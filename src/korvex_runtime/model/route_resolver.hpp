// The hook that turns a new route into its adapter configuration, or
// declares it spec-less (the raw observation goes to the model).
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "korvex_runtime/model/records.hpp"
#include "korvex_runtime/model/result.hpp"
#include "korvex_runtime/model/route_config.hpp"

namespace korvex_runtime::model {

// Must be safe to call concurrently; an implementation that runs user code
// runs it on the blocking pool.
class RouteResolver {
 public:
  virtual ~RouteResolver() = default;
  // Nothing: the route is spec-less.
  virtual asio::awaitable<Result<std::optional<RouteConfig>>> resolve(std::string env_id, ContractHandle contract) = 0;
};

}  // namespace korvex_runtime::model
