// The lock that session renewals of every process take in turn. Each renewal
// spends the stored refresh token and stores its successor, so two processes
// renewing one session at once would leave one of them with a dead token:
// they queue on an exclusive lock on "credentials.lock" in the configuration
// directory instead.
#pragma once

namespace korvex_cli::config {

class CredentialsLock {
 public:
  // Blocks until the lock is held. Without a configuration directory, or
  // when the lock file cannot be made, nothing is locked.
  CredentialsLock();
  ~CredentialsLock();  // releases the lock
  CredentialsLock(const CredentialsLock&) = delete;
  CredentialsLock& operator=(const CredentialsLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace korvex_cli::config
