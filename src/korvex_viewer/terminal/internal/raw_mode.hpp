// Raw keyboard mode on the controlling terminal, undone when the holder is
// released and also on the way out of the process: at exit, and on a signal
// that ends it (the handlers chain to whatever was installed before).
#pragma once

#include <termios.h>

#include <memory>
#include <optional>

namespace korvex_viewer::terminal::internal {

class RawMode {
 public:
  // Standard input when it is a terminal, else /dev/tty; standard output must
  // be a terminal too, or the screens would land in a file or pipe. Also
  // switches to the alternate screen and hides the cursor.
  static std::unique_ptr<RawMode> enter();

  ~RawMode();  // shows the cursor, leaves the alternate screen and raw mode
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  int input_fd() const { return fd_; }

 private:
  RawMode(int fd, bool owns_fd, const termios& saved);

  int fd_;
  bool owns_fd_;
  termios saved_;
};

}  // namespace korvex_viewer::terminal::internal
