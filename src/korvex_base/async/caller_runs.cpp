/*
 * Keeps a per-thread flag that each scope saves and restores, so closing an inner scope leaves the
 * outer active.
 */
#include "korvex_base/async/caller_runs.hpp"

namespace korvex_base::async {

namespace {

thread_local bool t_caller_runs = false;

}  // namespace

CallerRuns::CallerRuns() : outer_(t_caller_runs) { t_caller_runs = true; }

CallerRuns::~CallerRuns() { t_caller_runs = outer_; }

bool CallerRuns::here() { return t_caller_runs; }

}  // namespace korvex_base::async
