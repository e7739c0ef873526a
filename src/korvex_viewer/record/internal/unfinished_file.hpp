// The file a recording is written into until it is complete: a hidden file
// beside the recording's path, ".NAME.korvex-recording-PID-N.tmp" (NAME the
// recording's file name, cut short where the whole would pass the file
// system's limit on a name; PID the recording process; N its count of
// recordings). Its writer holds an open-file-description write lock on it
// for as long as it exists, so that the file a killed process left behind
// is told apart from one still being written, by any process on the
// machine: such a file is taken away by the next writer of its folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex_viewer::record {

// The name of recording `count` of process `pid` at the file name `name`.
std::string unfinished_name(std::string_view name, pid_t pid, std::uint64_t count);

// The process that made `entry`, when `entry` is such a name.
std::optional<pid_t> unfinished_owner(std::string_view entry);

// Takes the write lock on `fd` (opened for writing) without waiting; false
// when another holds a lock on the file.
bool lock_unfinished(int fd);

// Removes from the folder `dir_fd` each unfinished recording whose process
// has ended: a regular file (never a symbolic link) of that name that no
// process holds locked. Errors leave the file where it is.
void remove_abandoned_unfinished(int dir_fd);

}  // namespace korvex_viewer::record
