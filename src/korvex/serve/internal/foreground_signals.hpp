// SIGINT and SIGTERM for a server serving in the foreground: while it serves,
// the first of the two fires its shutdown trigger (the interpreter's own
// handlers do not see it); afterwards the handlers that were installed
// before (Python's, so Ctrl-C raises KeyboardInterrupt again) are back.
#pragma once

#include <thread>

#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"

namespace korvex::serve {

// The trigger's reasons for the two signals.
inline constexpr const char* kSigintReason = "sigint";
inline constexpr const char* kSigtermReason = "sigterm";

class ForegroundSignals {
 public:
  // Installs the handlers and starts the watcher. When the SIGTERM handler
  // cannot be installed, "install SIGTERM handler: {cause}" goes to standard
  // error and the server runs without signal handling.
  explicit ForegroundSignals(korvex_grpc::lifecycle::ShutdownTrigger trigger);
  // Restores the previous handlers and stops the watcher.
  ~ForegroundSignals();
  ForegroundSignals(const ForegroundSignals&) = delete;
  ForegroundSignals& operator=(const ForegroundSignals&) = delete;

  bool active() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
};

}  // namespace korvex::serve
