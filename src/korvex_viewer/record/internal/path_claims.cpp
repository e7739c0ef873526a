// One record per process, built on first use and forgotten by a forked child.
#include "korvex_viewer/record/internal/path_claims.hpp"

#include "korvex_base/per_process.hpp"

namespace korvex_viewer::record {

// Numbers writers from one rising counter, so the higher of two claims on a key is the newer;
// claim() opens a number, put() or withdraw() ends it, and one mutex guards it all.
PathClaims& PathClaims::process() {
  return korvex_base::PerProcess<PathClaims>::get([] { return new PathClaims(); });
}

std::uint64_t PathClaims::claim(const PathKey& key) {
  std::lock_guard lock(mu_);
  const std::uint64_t claim = ++next_;
  paths_[key].open.insert(claim);
  return claim;
}

bool PathClaims::superseded(const PathKey& key, std::uint64_t claim) {
  std::lock_guard lock(mu_);
  return superseded_locked(key, claim);
}

bool PathClaims::superseded_locked(const PathKey& key, std::uint64_t claim) const {
  auto it = paths_.find(key);
  if (it == paths_.end()) return false;
  const Claims& claims = it->second;
  // With claims 1 and 2 open, 1 is superseded. If 2 withdraws, 1 has the path again; if 2 puts its
  // recording there, put stays 2 and 1 remains superseded.
  return claims.put > claim || (!claims.open.empty() && *claims.open.rbegin() > claim);
}

void PathClaims::end_locked(const PathKey& key, std::uint64_t claim) {
  auto it = paths_.find(key);
  if (it == paths_.end()) return;
  it->second.open.erase(claim);
  // With no writer open, what was put there last matters to nobody.
  if (it->second.open.empty()) paths_.erase(it);
}

bool PathClaims::put(const PathKey& key, std::uint64_t claim, const std::function<bool()>& put) {
  std::lock_guard lock(mu_);
  if (superseded_locked(key, claim)) {
    end_locked(key, claim);
    return false;
  }
  // Runs with mu_ held, so the callback must not call back into this record: the mutex is not
  // recursive.
  const bool done = put();
  if (done) {
    auto it = paths_.find(key);
    if (it != paths_.end()) it->second.put = claim;
  }
  // Only after put is noted, since this may erase the entry.
  end_locked(key, claim);
  return done;
}

void PathClaims::withdraw(const PathKey& key, std::uint64_t claim) {
  std::lock_guard lock(mu_);
  end_locked(key, claim);
}

}  // namespace korvex_viewer::record
