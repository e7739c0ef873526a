// Which waiting groups join the next grouped predict. The driver keeps only
// returned indices that are waiting, so a scheduler can hold groups back but
// cannot stall a route.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex_runtime {

class PredictScheduler {
 public:
  virtual ~PredictScheduler() = default;
  // `waiting`: the queued groups, ascending; `busy`: groups stepping or
  // resetting. The result is the groups to predict now, in request order.
  virtual std::vector<std::size_t> plan(const std::vector<std::size_t>& waiting, std::size_t busy) = 0;
};

// Every waiting group joins the next grouped predict.
class EagerScheduler final : public PredictScheduler {
 public:
  std::vector<std::size_t> plan(const std::vector<std::size_t>& waiting, std::size_t busy) override;
};

}  // namespace korvex_runtime
