// The file a recording is written into until it is complete: a hidden file
// beside the recording's path, ".NAME.korvex-recording-PID-N.tmp" (NAME the
// recording's file name, cut short where the whole would pass the file
// system's limit on a name; PID the recording process; N its count of
// recordings). Its writer holds an open-file-description write lock on it
// for as long as it writes it, so that the file a killed process left
// behind is told apart from one still being written, by any process on the
// machine and in any PID namespace: such a file is taken away by the next
// writer of its folder. A complete recording (one whose MP4 index and size
// are written) is never taken away, whatever its name: it is what a
// recording that could not be put at its path leaves, for its owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvex_viewer::record {

// The name of recording `count` of process `pid` at the file name `name`.
std::string unfinished_name(std::string_view name, pid_t pid, std::uint64_t count);

// The process that made `entry`, when `entry` is such a name. Only a part of
// the name: the process may be gone, and the id another's now.
std::optional<pid_t> unfinished_owner(std::string_view entry);

// A new unfinished file for the file name `name` in the folder `dir_fd`,
// created (with the permissions `mode` before the umask) and locked, under a name that
// still names it once locked: the descriptor (open for writing) and the
// name, or the errno of the creation. On a file system without locks the
// file is left unlocked: no clean-up can then take its lock, so none takes
// the file away.
struct NewUnfinished {
  int fd = -1;
  std::string name;
};
tl::expected<NewUnfinished, int> create_unfinished(int dir_fd, std::string_view name, mode_t mode = 0666);

// Whether the open file `fd` holds a complete recording: an MP4 whose mdat
// size has been written, which the writer does last.
bool holds_complete_recording(int fd);

// Removes from the folder `dir_fd` each unfinished recording a process left
// when it ended without completing it: a regular file of that name (never
// opened otherwise: not through a symbolic link, nor a FIFO or device) whose
// lock this process can take, and that is not a complete recording. Errors
// leave the file where it is.
//
// Each entry costs a comparison of its name; in a folder of more than
// `kSweepHere` entries, the entries past those are looked at on a thread of
// the process's own ("korvex-rec-sweep"), so that creating a writer costs the
// same beside a few entries or a million. A folder is swept by one such
// thread at a time; writers created meanwhile have it swept once more
// afterwards, so each leftover present when a writer is created is looked at
// after that.
inline constexpr std::size_t kSweepHere = 512;
void remove_abandoned_unfinished(int dir_fd);

// Waits until no folder sweep started by this process is running (for tests
// and for a caller that must see the clean-up done). True when none runs.
bool wait_for_sweeps(int timeout_ms);

}  // namespace korvex_viewer::record
