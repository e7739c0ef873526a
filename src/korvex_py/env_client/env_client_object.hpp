// The object behind `PyEnvClient` and `PyVectorEnvClient`: one client core and
// the flag that lets one call at a time through. Its layout is what the test
// module reads of a client the shipped module made, so nothing in here may
// need the client's code to be linked (the core is only pointed at).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

class ClientCore;

// One call at a time per object: a method that talks to the endpoint holds the
// object exclusively across its whole wait, so a second thread is refused at
// once instead of queueing behind it. Only touched with the interpreter lock
// held; atomic so a reader never sees a torn value.
class BorrowFlag {
 public:
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& f) : flag_(&f) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    ~Exclusive() { flag_->state_.store(0); }

   private:
    BorrowFlag* flag_;
  };
  class Shared {
   public:
    explicit Shared(BorrowFlag& f) : flag_(&f) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { flag_->state_.fetch_sub(1); }

   private:
    BorrowFlag* flag_;
  };

  [[nodiscard]] Exclusive exclusive() {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, -1)) raise_runtime_error(
        "Already borrowed: this client is in use by another call; a client serves one call at a time (use one "
        "client per thread)");
    return Exclusive(*this);
  }
  [[nodiscard]] Shared shared() {
    int current = state_.load();
    do {
      if (current < 0) raise_runtime_error("Already mutably borrowed: this client is in use by another call");
    } while (!state_.compare_exchange_weak(current, current + 1));
    return Shared(*this);
  }

 private:
  std::atomic<int> state_{0};  // -1 exclusive, n > 0 shared
};

// Both classes have this layout; they differ in the role and in how values
// are converted.
struct EnvClientObject {
  std::unique_ptr<ClientCore> core;
  BorrowFlag borrow;
  // The reply slots the client's Join stream still holds, counted by the code
  // of the module that made the object (the test module calls it through
  // here, so it needs no transport code of its own).
  std::size_t (*pending_replies)(const EnvClientObject&) = nullptr;

  EnvClientObject() = default;
  EnvClientObject(const EnvClientObject&) = delete;
  EnvClientObject& operator=(const EnvClientObject&) = delete;
  ~EnvClientObject();

  static std::size_t pending_replies_of(const EnvClientObject& self);
};

struct PyEnvClient : EnvClientObject {};
struct PyVectorEnvClient : EnvClientObject {};

}  // namespace korvex_py
