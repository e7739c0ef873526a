// One record per process, built on first use and forgotten by a forked child.
#include "korvex_viewer/record/internal/file_holds.hpp"

#include <utility>

#include "korvex_base/per_process.hpp"

namespace korvex_viewer::record {

FileHolds& FileHolds::process() {
  return korvex_base::PerProcess<FileHolds>::get([] { return new FileHolds(); });
}

void FileHolds::add_created(FileId id, Created created) { held_[id] = Held{std::move(created), 1}; }

bool FileHolds::share(FileId id, timespec modified) {
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  ++it->second.holders;
  it->second.created.modified = modified;
  return true;
}

std::optional<FileHolds::Created> FileHolds::release(FileId id) {
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;  // a parent's writer, in a forked child
  if (--it->second.holders > 0) return std::nullopt;
  Created created = std::move(it->second.created);
  held_.erase(it);
  return created;
}

}  // namespace korvex_viewer::record
