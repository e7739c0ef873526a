/*
 * Plans grouped predicts by returning the waiting list unchanged, whatever is busy.
 */
#include "korvex_runtime/predict_scheduler.hpp"

namespace korvex_runtime {

std::vector<std::size_t> EagerScheduler::plan(const std::vector<std::size_t>& waiting, std::size_t busy) {
  (void)busy;
  return waiting;
}

}  // namespace korvex_runtime
