// The process's record of which of its writers a recording's path belongs
// to. Paths are told apart by their folder's device and inode and the name
// in it, so two spellings of one path are one path. The path belongs to the
// writer of the process created last, until that writer ends without a
// recording (no frame, a failure): an older writer, still open or completing
// in the background, then never puts its recording there. A forked child
// starts with an empty record: its parent's writers are not its own.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace korvex_viewer::record {

struct PathKey {
  dev_t dev = 0;  // the folder's
  ino_t ino = 0;
  std::string name;

  auto operator<=>(const PathKey&) const = default;
};

class PathClaims {
 public:
  static PathClaims& process();

  // A new writer of `key`: the path is its own from now on. Its number.
  std::uint64_t claim(const PathKey& key);
  // Whether a newer writer of `key` is open or has put its recording there.
  bool superseded(const PathKey& key, std::uint64_t claim);
  // Unless superseded, runs `put` (which puts the recording at the path and
  // says whether it did), the record locked so that no newer writer's
  // recording can be put there first and then be replaced. The claim ends
  // either way; false when superseded or `put` failed.
  bool put(const PathKey& key, std::uint64_t claim, const std::function<bool()>& put);
  // The writer ended without a recording: the path is no longer its own.
  void withdraw(const PathKey& key, std::uint64_t claim);

 private:
  struct Claims {
    std::set<std::uint64_t> open;
    std::uint64_t put = 0;  // the last claim whose recording was put at the path
  };

  bool superseded_locked(const PathKey& key, std::uint64_t claim) const;
  void end_locked(const PathKey& key, std::uint64_t claim);

  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<PathKey, Claims> paths_;
};

}  // namespace korvex_viewer::record
