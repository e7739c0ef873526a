#include "korvex_grpc/client/join_call.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_grpc/gpr_deadline.hpp"

namespace korvex_grpc::client {

namespace log = korvex_base::log;

namespace {

// Tags on the call's own completion queue: nothing else uses it, so plain
// numbers tell the operations apart.
enum class Op : std::uintptr_t { Start = 1, Read, Write, WritesDone, Finish, Kick };

void* tag_of(Op op) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(op)); }

// How long the pump waits on the queue before it looks again whether it is
// still needed (a missed kick costs at most this).
constexpr std::chrono::seconds kPumpRecheck{1};

// How long a blocking caller that lets go of the stream waits for the call
// to end before leaving that to the pump.
constexpr std::chrono::milliseconds kEndDrive{100};

// How often the pump takes in what arrived on a stream nobody waits on.
constexpr std::chrono::milliseconds kIdleTick{100};

// How long a caller waits to take over polling before it sleeps on its own
// queue instead.
constexpr std::chrono::milliseconds kTokenWait{2};

}  // namespace

// The write side's state and the call's progress; `mu` (from WaitState)
// guards every member, and the wait list holds senders waiting for room in
// the queue.
struct JoinCall::WriteState : korvex_base::async::detail::WaitState {
  std::deque<grpc::ByteBuffer> queue;  // not yet handed to gRPC
  bool writing = false;                // a write or the writes-done is in flight
  bool closed = false;                 // nothing more will be written
  bool senders_gone = false;

  bool read_in_flight = false;
  bool finish_in_flight = false;
  bool finished = false;      // the call's status is known
  bool kick_in_flight = false;
  bool queue_shut = false;    // the completion queue takes nothing more
  bool drained = false;       // the queue has given back everything

  // Tasks waiting for answers: those whose thread polls the queue itself
  // while it waits, and those that rely on the pump.
  std::size_t drivers = 0;
  std::size_t passive = 0;
  // The thread of the drivers while they are all on one thread (a run
  // driving many lanes' steps): one leaving hands nothing off, since that
  // thread goes on polling for the rest.
  std::thread::id driver_thread;
  bool drivers_on_threads = false;  // drivers on more than one thread
  bool handed_off = false;  // a driver left while others still wait
  bool pump_started = false;
  bool pump_polling = false;
};

JoinCall::JoinCall(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> context,
                   JoinCallNames names, std::unique_ptr<JoinEvents> events)
    : channel_(std::move(channel)),
      context_(std::move(context)),
      names_(std::move(names)),
      events_(std::move(events)),
      ws_(std::make_shared<WriteState>()) {}

JoinCall::~JoinCall() = default;

void JoinCall::start() {
  self_ = shared_from_this();
  // Corked headers wait for the first request and go out with it; sent at
  // once, they take the one write slot until they are out.
  const bool announce = names_.announce_at_start;
  if (!announce) context_->set_initial_metadata_corked(true);
  grpc::GenericStub stub(channel_);
  rw_ = stub.PrepareCall(context_.get(), names_.method, &cq_);
  std::lock_guard lock(ws_->mu);
  ws_->read_in_flight = true;
  ws_->writing = announce;
  rw_->StartCall(announce ? tag_of(Op::Start) : nullptr);
  rw_->Read(&read_buf_, tag_of(Op::Read));
}

void JoinCall::start_pump() { wake_pump(); }

asio::awaitable<bool> JoinCall::send(grpc::ByteBuffer bytes) {
  for (;;) {
    {
      std::unique_lock lock(ws_->mu);
      if (ws_->closed) co_return false;
      if (!ws_->writing) {
        ws_->writing = true;
        write_buf_ = std::move(bytes);
        rw_->Write(write_buf_, tag_of(Op::Write));
        co_return true;
      }
      if (ws_->queue.size() < kRequestQueueCapacity) {
        ws_->queue.push_back(std::move(bytes));
        co_return true;
      }
    }
    co_await korvex_base::async::detail::async_wait_on(
        ws_, [](WriteState& s) { return s.closed || s.queue.size() < kRequestQueueCapacity; }, asio::use_awaitable);
  }
}

void JoinCall::senders_gone() {
  {
    std::unique_lock lock(ws_->mu);
    ws_->senders_gone = true;
    if (!let_go_) let_go_.emplace();
    if (!ws_->closed && !ws_->writing && ws_->queue.empty()) {
      ws_->closed = true;
      ws_->writing = true;
      rw_->WritesDone(tag_of(Op::WritesDone));
    }
  }
  // A blocking caller that let go of the stream (a close) sees the call to
  // its end itself, normally a moment since the server ends it with its
  // answer to the close: the call's channel is gone when the close returns.
  // What is left then, and every other end, the pump takes over.
  if (korvex_base::async::thread_may_drive()) {
    const auto until = std::chrono::steady_clock::now() + kEndDrive;
    while (!drained() && std::chrono::steady_clock::now() < until && drive_until(until)) {
    }
  }
  wake_pump();
}

void JoinCall::cancel() {
  context_->TryCancel();
  wake_pump();
}

void JoinCall::refresh() { catch_up(); }

void JoinCall::waiter_arrived(bool driver) {
  {
    std::lock_guard lock(ws_->mu);
    if (driver) {
      const auto me = std::this_thread::get_id();
      if (ws_->drivers == 0) {
        ws_->driver_thread = me;
        ws_->drivers_on_threads = false;
      } else if (ws_->driver_thread != me) {
        ws_->drivers_on_threads = true;
      }
      ++ws_->drivers;
    } else {
      ++ws_->passive;
    }
  }
  if (!driver) wake_pump();
}

void JoinCall::waiter_left(bool driver) {
  bool wake = false;
  {
    std::unique_lock lock(ws_->mu);
    if (driver) {
      --ws_->drivers;
      // The others may be asleep on their own queues, counting on this one
      // to poll; the pump takes over. Drivers of this thread alone are
      // polled for by this thread as before.
      if (ws_->drivers > 0 && (ws_->drivers_on_threads || ws_->driver_thread != std::this_thread::get_id()))
        ws_->handed_off = true;
    } else {
      --ws_->passive;
    }
    if (ws_->drivers == 0) ws_->handed_off = false;
    wake = pump_needed(*ws_);
    // A pump blocked on the queue for nobody is sent back to sleep, so
    // the next caller can poll for itself.
    if (!wake && ws_->pump_polling) kick(lock);
  }
  if (wake) wake_pump();
}

// Handles whatever has already arrived, without waiting; nothing when
// another thread is polling.
void JoinCall::catch_up() {
  std::unique_lock poll(poll_mu_, std::try_to_lock);
  if (!poll.owns_lock()) return;
  auto keep = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(ws_->mu);
      if (ws_->drained) return;
    }
    void* tag = nullptr;
    bool ok = false;
    switch (cq_.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC))) {
      case grpc::CompletionQueue::GOT_EVENT:
        handle(tag, ok);
        continue;
      case grpc::CompletionQueue::SHUTDOWN:
        on_drained();
        return;
      case grpc::CompletionQueue::TIMEOUT:
        return;
    }
  }
}

bool JoinCall::drive_until(std::chrono::steady_clock::time_point until) {
  // The pump's look at an idle stream holds the queue only for a moment:
  // worth waiting for rather than sleeping until the next check.
  std::unique_lock poll(poll_mu_, std::defer_lock);
  if (!poll.try_lock_for(kTokenWait)) return false;
  last_polled_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  bool overlapped = false;
  {
    std::lock_guard lock(ws_->mu);
    if (ws_->drained) return false;
    overlapped = ws_->drivers + ws_->passive > 1;
  }
  auto keep = shared_from_this();
  void* tag = nullptr;
  bool ok = false;
  switch (spin_.next(cq_, &tag, &ok, until, overlapped)) {
    case grpc::CompletionQueue::GOT_EVENT:
      handle(tag, ok);
      break;
    case grpc::CompletionQueue::SHUTDOWN:
      on_drained();
      break;
    case grpc::CompletionQueue::TIMEOUT:
      break;
  }
  return true;
}

void JoinCall::wake() {
  std::unique_lock lock(ws_->mu);
  kick(lock);
}

bool JoinCall::polled_within(std::chrono::steady_clock::duration span) const {
  const std::chrono::steady_clock::time_point last(
      std::chrono::steady_clock::duration(last_polled_.load(std::memory_order_relaxed)));
  return std::chrono::steady_clock::now() - last < span;
}

bool JoinCall::drained() const {
  std::lock_guard lock(ws_->mu);
  return ws_->drained;
}

bool JoinCall::pump_needed(const WriteState& s) {
  return !s.drained && (s.passive > 0 || s.senders_gone || s.closed || s.finished || s.handed_off);
}

void JoinCall::wake_pump() {
  bool start = false;
  {
    std::lock_guard lock(ws_->mu);
    if (ws_->drained) return;
    start = !ws_->pump_started;
    ws_->pump_started = true;
  }
  if (!start) {
    pump_cv_.notify_all();
    return;
  }
  try {
    // A ProcessThreads thread: it holds the call, whose last owner may be
    // let go on the pump itself, which cannot join itself.
    korvex_base::ProcessThreads::start(std::string(names_.pump_thread), [self = shared_from_this()] { self->pump(); });
  } catch (const std::system_error& e) {
    // Callers that poll for themselves still make progress; the others
    // find out through their own deadlines.
    KVX_ERROR(names_.log_target, "the {} join stream's pump thread could not be started", names_.service,
              log::field("error", e.what()));
    std::lock_guard lock(ws_->mu);
    ws_->pump_started = false;
  }
}

void JoinCall::pump() {
  for (;;) {
    bool needed = false;
    {
      std::unique_lock lock(ws_->mu);
      needed = pump_cv_.wait_for(lock, kIdleTick, [this] { return ws_->drained || pump_needed(*ws_); });
      if (ws_->drained) return;
      // A caller waiting for its answer polls for itself, and one that
      // polled within the tick has taken in all there was: the queue is
      // left to the callers while they keep coming.
      if (!needed && (ws_->drivers > 0 || polled_within(kIdleTick))) continue;
    }
    if (!needed) {
      // Nobody waits: answers nobody asks for any more and the server's
      // end of the stream are still taken in as they come, a tick late
      // at most.
      catch_up();
      // A caller that came meanwhile may have found the queue taken and
      // gone to sleep on its own: this thread polls for it.
      std::lock_guard lock(ws_->mu);
      if (ws_->drivers > 0) ws_->handed_off = true;
      continue;
    }
    std::lock_guard poll(poll_mu_);
    for (;;) {
      {
        std::unique_lock lock(ws_->mu);
        if (!pump_needed(*ws_)) {
          ws_->pump_polling = false;
          break;
        }
        ws_->pump_polling = true;
      }
      void* tag = nullptr;
      bool ok = false;
      const auto status = cq_.AsyncNext(&tag, &ok, gpr_deadline(std::chrono::steady_clock::now() + kPumpRecheck));
      if (status == grpc::CompletionQueue::GOT_EVENT) {
        handle(tag, ok);
      } else if (status == grpc::CompletionQueue::SHUTDOWN) {
        on_drained();
      }
    }
  }
}

// Makes the thread polling the queue return from its wait. Called with the
// lock held.
void JoinCall::kick(std::unique_lock<std::mutex>& /*lock*/) {
  if (ws_->kick_in_flight || ws_->queue_shut) return;
  ws_->kick_in_flight = true;
  kick_alarm_.Set(&cq_, gpr_now(GPR_CLOCK_MONOTONIC), tag_of(Op::Kick));
}

// Runs on the thread holding the poll lock.
void JoinCall::handle(void* tag, bool ok) {
  switch (static_cast<Op>(reinterpret_cast<std::uintptr_t>(tag))) {
    case Op::Start:  // the headers are out: the write slot is free
    case Op::Write:
      on_write(ok);
      break;
    case Op::Read:
      on_read(ok);
      break;
    case Op::WritesDone: {
      std::unique_lock lock(ws_->mu);
      ws_->writing = false;
      settle(lock);
      break;
    }
    case Op::Finish:
      on_finish();
      break;
    case Op::Kick: {
      std::unique_lock lock(ws_->mu);
      ws_->kick_in_flight = false;
      settle(lock);
      break;
    }
  }
}

void JoinCall::on_read(bool ok) {
  if (!ok) {
    // The server has finished the call (or it failed): nothing queued can
    // be sent any more, and its status settles the waiters.
    read_ended();
    return;
  }
  accepted_ = true;
  grpc::ByteBuffer bytes;
  bytes.Swap(&read_buf_);
  if (!events_->decode(std::move(bytes))) {
    // Nothing after it can be trusted to line up with the waiting requests:
    // the client has failed them all, and the call ends.
    context_->TryCancel();
    read_ended();
    return;
  }
  rw_->Read(&read_buf_, tag_of(Op::Read));
  events_->deliver();
}

// No more reads: writes stop and the call's status is asked for.
void JoinCall::read_ended() {
  std::deque<grpc::ByteBuffer> dropped;
  std::unique_lock lock(ws_->mu);
  ws_->read_in_flight = false;
  ws_->closed = true;
  dropped.swap(ws_->queue);
  ws_->finish_in_flight = true;
  rw_->Finish(&status_, tag_of(Op::Finish));
  settle(lock);  // senders waiting for room give up
}

void JoinCall::on_write(bool ok) {
  std::unique_lock lock(ws_->mu);
  ws_->writing = false;
  if (!ok) {
    // The call is ending; the failed read that follows reports why.
    ws_->closed = true;
    std::deque<grpc::ByteBuffer> dropped;
    dropped.swap(ws_->queue);
    settle(lock);
    return;
  }
  if (!ws_->closed && !ws_->queue.empty()) {
    write_buf_ = std::move(ws_->queue.front());
    ws_->queue.pop_front();
    ws_->writing = true;
    rw_->Write(write_buf_, tag_of(Op::Write));
    ws_->complete_all(lock);  // room for one more; unlocks
    return;
  }
  if (!ws_->closed && ws_->senders_gone) {
    ws_->closed = true;
    ws_->writing = true;
    rw_->WritesDone(tag_of(Op::WritesDone));
    return;
  }
  settle(lock);
}

void JoinCall::on_finish() {
  events_->on_end(status_, accepted_, *context_);
  std::unique_lock lock(ws_->mu);
  ws_->finish_in_flight = false;
  ws_->finished = true;
  settle(lock);
}

// Wakes the senders waiting for room and, once the status is known and no
// operation is outstanding, shuts the queue; polling then drains it.
// Called with the lock held; always leaves it released.
void JoinCall::settle(std::unique_lock<std::mutex>& lock) {
  const auto& s = *ws_;
  const bool shut =
      s.finished && !s.queue_shut && !s.read_in_flight && !s.writing && !s.finish_in_flight && !s.kick_in_flight;
  if (shut) ws_->queue_shut = true;
  ws_->complete_all(lock);
  if (shut) {
    cq_.Shutdown();
    // The pump takes the queue to its end if no caller is polling.
    wake_pump();
  }
}

void JoinCall::on_drained() {
  std::shared_ptr<JoinCall> self;
  {
    std::lock_guard lock(ws_->mu);
    if (ws_->drained) return;
    ws_->drained = true;
    self = std::move(self_);
  }
  pump_cv_.notify_all();
  // No gRPC thread runs this (whoever polls holds a reference of its own),
  // so the call, and with its context perhaps the channel, may go here.
}

AnswerWait::AnswerWait(std::shared_ptr<JoinCall> call)
    : call_(std::move(call)), driver_(korvex_base::async::thread_may_drive()) {
  call_->waiter_arrived(driver_);
  if (driver_) registration_.emplace(call_);
}

AnswerWait::~AnswerWait() {
  if (!call_) return;
  registration_.reset();
  call_->waiter_left(driver_);
}

}  // namespace korvex_grpc::client
