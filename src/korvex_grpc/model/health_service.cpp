/*
 * Answers health checks by driving each generic call as a small state machine whose steps are
 * completion-queue events. Arming a call asks gRPC for the next arrival; once it comes, a
 * successor is armed, the method is checked, and one request is read and decoded by hand. A Check
 * is answered and finished in one operation, while a Watch gets one answer and stays open until
 * the server stops, its write fails or the client goes. Watches are listed in state shared with
 * the service, so that stopping can reach them. Each call owns itself until its last operation has
 * come back.
 */
#include "korvex_grpc/model/health_service.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include "korvex_grpc/server/completion_queue.hpp"

namespace korvex_grpc::model {

// Walks the protobuf wire format by hand, skipping fields other than a length-delimited field 1;
// if that one repeats, the last wins. For example 0x0A 0x01 0x78 reads as tag 10, so field 1 with
// wire type 2, then length 1 and the name "x". Empty input is a valid request with an empty name.
std::optional<std::string> decode_health_request(std::string_view bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::string service;
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    // A tag of 0 means either the clean end of input or a bad tag; only the former counts as a
    // decoded request.
    if (tag == 0) return in.ConsumedEntireMessage() ? std::optional<std::string>(std::move(service)) : std::nullopt;
    const std::uint32_t field = tag >> 3;
    bool ok = false;
    switch (tag & 7) {
      case 0: {  // varint
        std::uint64_t ignored = 0;
        ok = in.ReadVarint64(&ignored);
        break;
      }
      case 1: {  // 64-bit
        std::uint64_t ignored = 0;
        ok = in.ReadLittleEndian64(&ignored);
        break;
      }
      case 2: {  // length-delimited
        std::uint32_t length = 0;
        if (!in.ReadVarint32(&length)) break;
        ok = field == 1 ? in.ReadString(&service, static_cast<int>(length)) : in.Skip(static_cast<int>(length));
        break;
      }
      case 5: {  // 32-bit
        std::uint32_t ignored = 0;
        ok = in.ReadLittleEndian32(&ignored);
        break;
      }
      default:  // groups and invalid wire types
        break;
    }
    if (!ok) return std::nullopt;
  }
}

std::string encode_health_response(ServingStatus status) {
  // Field 1 (varint), the enum value; proto3 leaves out the default 0.
  std::string out;
  // Serving becomes 0x08 0x01: the tag byte is field 1 shifted left by 3 with wire type 0, and
  // each enum value fits a one-byte varint.
  if (status != ServingStatus::Unknown) {
    out.push_back(static_cast<char>(0x08));
    out.push_back(static_cast<char>(static_cast<int>(status)));
  }
  return out;
}

namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A received message may be split over several slices, so they are joined before decoding.
std::optional<std::string> to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return std::nullopt;
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class HealthCall;

}  // namespace

// Held by the service and by its calls, so it outlives whichever goes first. The list holds weak
// pointers so that it never keeps an ended Watch alive.
struct HealthService::Shared {
  std::mutex mu;
  bool stopping = false;
  std::vector<std::weak_ptr<HealthCall>> watches;
};

namespace {

// One call of the generic service. Every operation started holds one count;
// the call goes once no operation is outstanding and gRPC is done with it.
class HealthCall final : public std::enable_shared_from_this<HealthCall> {
 public:
  enum class Event : std::uint8_t { Arrived, Read, Wrote, Finished, Done };
  struct Tag final : server::CompletionTag {
    Tag(HealthCall* c, Event e) : call(c), event(e) {}
    void proceed(bool ok) override { call->on_event(event, ok); }
    HealthCall* call;
    Event event;
  };

  static void arm(grpc::AsyncGenericService* generic, grpc::ServerCompletionQueue* cq,
                  std::shared_ptr<HealthService::Shared> shared, std::shared_ptr<server::LiveCalls> calls) {
    auto call = std::shared_ptr<HealthCall>(new HealthCall(generic, cq, std::move(shared), std::move(calls)));
    call->self_ = call;
    // The lock is held until both operations are started, because an event may reach the poller
    // thread before this function returns.
    std::lock_guard lock(call->mu_);
    call->outstanding_ = 2;  // the arrival and the done tag
    call->context_.AsyncNotifyWhenDone(&call->done_tag_);
    generic->RequestCall(&call->context_, &call->stream_, cq, cq, &call->arrived_tag_);
  }

  // Ends a Watch call once its answer is written.
  void end() {
    std::lock_guard lock(mu_);
    end_wanted_ = true;
    maybe_finish_watch();
  }

 private:
  HealthCall(grpc::AsyncGenericService* generic, grpc::ServerCompletionQueue* cq,
             std::shared_ptr<HealthService::Shared> shared, std::shared_ptr<server::LiveCalls> calls)
      : generic_(generic), cq_(cq), shared_(std::move(shared)), calls_(std::move(calls)), counted_(calls_) {}

  void on_event(Event event, bool ok) {
    // Keeps the call alive past the reset of self_ below. Declared before the lock, so the mutex
    // is released before the call can be destroyed.
    std::shared_ptr<HealthCall> keep = self_;
    std::unique_lock lock(mu_);
    --outstanding_;
    switch (event) {
      case Event::Arrived:
        if (!ok) {
          // The server is shutting down: the call never started, and its
          // done tag will not come back.
          outstanding_ = 0;
          done_ = true;
          break;
        }
        // The next call is armed as soon as this one arrives, so there is a call waiting while
        // this one is served. Its setup needs only its own lock.
        lock.unlock();
        arm(generic_, cq_, shared_, calls_);
        lock.lock();
        arrived_ = true;
        if (context_.method() != kHealthCheckMethod && context_.method() != kHealthWatchMethod) {
          finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        } else {
          watch_ = context_.method() == kHealthWatchMethod;
          ++outstanding_;
          stream_.Read(&buffer_, &read_tag_);
        }
        break;
      case Event::Read: {
        if (!ok) {
          finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "health request missing"));
          break;
        }
        auto bytes = to_string(buffer_);
        auto service = bytes ? decode_health_request(*bytes) : std::nullopt;
        if (!service) {
          finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed health request"));
          break;
        }
        // Only the empty name, the server as a whole, is known. For another name Check fails with
        // NOT_FOUND, while Watch answers ServiceUnknown and stays open.
        const bool known = service->empty();
        if (!watch_) {
          if (!known) {
            finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
          } else {
            ++outstanding_;
            // This path does not go through finish(), so it marks the final status as sent itself.
            finish_sent_ = true;
            stream_.WriteAndFinish(to_buffer(encode_health_response(ServingStatus::Serving)), grpc::WriteOptions(),
                                   grpc::Status::OK, &finished_tag_);
          }
          break;
        }
        {
          // Checking the flag and joining the list under one lock leaves no gap: either
          // end_watches() finds this call in the list, or this call sees that the server is
          // stopping.
          std::lock_guard shared_lock(shared_->mu);
          if (shared_->stopping) end_wanted_ = true;
          std::erase_if(shared_->watches, [](const auto& w) { return w.expired(); });
          shared_->watches.push_back(weak_from_this());
        }
        ++outstanding_;
        // Holds back the final status until the write has come back; an end requested meanwhile is
        // carried out on Wrote.
        writing_ = true;
        stream_.Write(to_buffer(encode_health_response(known ? ServingStatus::Serving : ServingStatus::ServiceUnknown)),
                      &wrote_tag_);
        break;
      }
      case Event::Wrote:
        writing_ = false;
        if (!ok) done_write_failed_ = true;
        maybe_finish_watch();
        break;
      case Event::Finished:
        break;
      case Event::Done:
        done_ = true;
        break;
    }
    // Both conditions are needed. An answered Check counts 2 when armed, 1 after arrival, 2 with
    // the read, 1 after it, 2 with the answer, then 0 once Finished and Done are both in, in
    // either order.
    if (outstanding_ == 0 && done_) {
      self_.reset();
    }
  }

  // Called with the lock held.
  void finish(grpc::Status status) {
    // At most one final status may be sent, and none once gRPC has reported the call done.
    if (finish_sent_ || done_) return;
    finish_sent_ = true;
    ++outstanding_;
    stream_.Finish(status, &finished_tag_);
  }

  // Called with the lock held.
  void maybe_finish_watch() {
    if (!watch_ || writing_ || !arrived_ || (!end_wanted_ && !done_write_failed_)) return;
    finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server shutting down"));
  }

  grpc::AsyncGenericService* generic_;
  grpc::ServerCompletionQueue* cq_;
  std::shared_ptr<HealthService::Shared> shared_;
  std::shared_ptr<server::LiveCalls> calls_;
  // Built from the member calls_, which must be declared earlier, since the constructor's
  // parameter has been moved from by then.
  server::LiveCalls::Counted counted_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  grpc::ByteBuffer buffer_;
  // The tags are members because gRPC holds their addresses until the operations complete; self_
  // keeps them valid that long.
  Tag arrived_tag_{this, Event::Arrived};
  Tag read_tag_{this, Event::Read};
  Tag wrote_tag_{this, Event::Wrote};
  Tag finished_tag_{this, Event::Finished};
  Tag done_tag_{this, Event::Done};

  std::mutex mu_;  // guards what follows
  int outstanding_ = 0;
  bool arrived_ = false;
  bool watch_ = false;
  bool writing_ = false;
  bool end_wanted_ = false;
  bool done_write_failed_ = false;
  bool finish_sent_ = false;
  bool done_ = false;
  // A deliberate cycle: the call owns itself while operations are outstanding, and resetting this
  // lets it go.
  std::shared_ptr<HealthCall> self_;
};

}  // namespace

HealthService::HealthService() : shared_(std::make_shared<Shared>()) {}
HealthService::~HealthService() = default;

void HealthService::accept(grpc::ServerCompletionQueue& cq, std::shared_ptr<server::LiveCalls> calls) {
  HealthCall::arm(&generic_, &cq, shared_, std::move(calls));
}

void HealthService::end_watches() {
  // The calls are collected under the shared lock but ended after it is released. A call reading
  // its request takes its own lock first and the shared one second, so ending calls in here under
  // the shared lock could deadlock.
  std::vector<std::shared_ptr<HealthCall>> open;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    for (auto& weak : shared_->watches) {
      if (auto call = weak.lock()) open.push_back(std::move(call));
    }
  }
  for (auto& call : open) call->end();
}

}  // namespace korvex_grpc::model
