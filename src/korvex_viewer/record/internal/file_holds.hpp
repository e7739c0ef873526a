// The process's record of the files its recorders created and still hold
// open, by device and inode. A recording retried at the same path opens the
// file the first writer made, so two writers can hold one file: the record
// lets only the last of them to end take away a file that came out empty,
// and its lock keeps a removal and another writer's opening of the path
// from interleaving. A forked child starts with an empty record: it never
// takes away a file its parent's writers hold.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <compare>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace korvex_viewer::record {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  auto operator<=>(const FileId&) const = default;
};

class FileHolds {
 public:
  // What a file a writer created should still be when the last holder ends.
  struct Created {
    std::filesystem::path path;  // where the writer created it (past any symlink)
    timespec modified{};         // its modification time when last opened by a writer
  };

  static FileHolds& process();

  // Opening a path and a removal run under this lock.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // All three under lock(). A file a writer just created, held once.
  void add_created(FileId id, Created created);
  // Another writer opened `id`: when a writer holds it, this one holds it
  // too (true), and the file is expected as that opening left it.
  bool share(FileId id, timespec modified);
  // One holder lets go; the last one gets the file's record back.
  std::optional<Created> release(FileId id);

 private:
  struct Held {
    Created created;
    int holders = 0;
  };

  std::mutex mu_;
  std::map<FileId, Held> held_;
};

}  // namespace korvex_viewer::record
