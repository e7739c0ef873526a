/*
 * Forwards the thread-name query to the listing in korvex_test.
 */
#include "korvex/env/env_test_support.hpp"

#include "support/thread_listing.hpp"

namespace env_test {

std::vector<std::string> process_thread_names() { return korvex_test::process_thread_names(); }

}  // namespace env_test
