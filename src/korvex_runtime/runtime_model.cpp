/*
 * Supplies a release that discards its request and reports success without waiting on anything.
 */
#include "korvex_runtime/runtime_model.hpp"

namespace korvex_runtime {

asio::awaitable<tl::expected<void, std::string>> DefaultReleaseAdapter::release_adapter(
    korvex::model::v1::ReleaseAdapterRequest request) {
  (void)request;
  co_return tl::expected<void, std::string>{};
}

}  // namespace korvex_runtime
