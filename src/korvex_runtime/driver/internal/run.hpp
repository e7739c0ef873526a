// The run of one route from validation to its result, and the pieces of it
// that tests reach directly: the division of lanes into groups and the
// shutdown of the environment and the model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_runtime/driver/internal/route.hpp"
#include "korvex_runtime/report.hpp"

namespace korvex_runtime::driver {

asio::awaitable<tl::expected<RuntimeReport, RuntimeError>> run_route(DriverFields fields,
                                                                      korvex_base::async::CancellationToken cancel,
                                                                      std::string reason);

// One group per lane when the environment has several lanes and steps them
// individually, else one group of every lane; each with its own handle copy.
std::vector<Group> make_groups(const RuntimeSessionSpec& spec, const EnvSide& env);

// Closes the environment (when the spec asks for it) and releases the model
// concurrently, each bounded by the close timeout; failures are only logged.
asio::awaitable<void> shutdown_terminal_route(Route& route, korvex::model::v1::ReleaseAdapterRequest request,
                                              std::string reason);

}  // namespace korvex_runtime::driver
