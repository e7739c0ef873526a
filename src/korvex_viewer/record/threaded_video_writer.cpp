// The encoder thread and its hand-over. The thread's result goes to a shared
// outcome rather than a future so that a writer released unfinished can
// leave the thread to log what nobody will receive.
#include "korvex_viewer/record/threaded_video_writer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "korvex_base/log.hpp"
#include "korvex_base/os_error.hpp"
#include "korvex_base/per_process.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_viewer/record/internal/frame_channel.hpp"

namespace korvex_viewer::record {

namespace {

// Puts a VideoWriter on its own thread and carries frames to it through a FrameChannel. create
// builds the writer, moves it into the thread's closure and keeps the sending end; push feeds the
// channel, and encode_frames drains it until the queue ends or a frame fails. The thread leaves
// its result in an Outcome shared with the front object, where join reads it after waiting for the
// thread's end. If the front object goes first, it marks the Outcome orphaned and lists the
// recording in Background, and the thread then logs its own failure.
constexpr std::string_view kLogTarget = "korvex_viewer::record";
constexpr std::string_view kThreadName = "korvex-av1-encode";

// The first error ends the recording at once: the queue is closed, so the
// caller's next push learns of it instead of feeding a recording that has
// already failed, and the unfinished file goes.
tl::expected<Stats, Error> encode_frames(VideoWriter writer, FrameChannel& channel) {
  // An empty receive is taken as the end of the queue, which leads to finish below.
  while (std::optional<FrameMsg> msg = channel.receive()) {
    auto pushed = writer.push(msg->buf, msg->width, msg->height, msg->channels);
    if (!pushed) {
      channel.close_receiver();
      // Without this the writer's destructor would log a warning of its own on top of the error
      // returned here.
      std::move(writer).discard();
      return tl::unexpected(std::move(pushed.error()));
    }
  }
  return std::move(writer).finish();
}

// The recordings let go unfinished, pruned of those that have ended as new
// ones come.
struct Background {
  // Guards completing, which destructors on different threads may change at once.
  std::mutex mu;
  std::vector<ThreadedVideoWriter::Completing> completing;

  static Background& process() {
    return korvex_base::PerProcess<Background>::get([] { return new Background(); });
  }

  // A wait of zero seconds polls without blocking, so pruning never holds the mutex for a running
  // encoder.
  static bool ended(const ThreadedVideoWriter::Completing& c) {
    return c.ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  void add(ThreadedVideoWriter::Completing c) {
    std::lock_guard lock(mu);
    std::erase_if(completing, ended);
    completing.push_back(std::move(c));
  }

  // Returns copies, so a caller can wait on an entry without holding the mutex.
  std::vector<ThreadedVideoWriter::Completing> running() {
    std::lock_guard lock(mu);
    std::erase_if(completing, ended);
    return completing;
  }
};

}  // namespace

// Shared by the front object and the encoder thread, so it outlives whichever goes first. mu
// guards both fields; a result is stored only while orphaned is false.
struct ThreadedVideoWriter::Outcome {
  std::mutex mu;
  bool orphaned = false;  // the writer was released: nobody joins
  std::optional<tl::expected<Stats, Error>> result;
};

ThreadedVideoWriter::ThreadedVideoWriter(std::filesystem::path path, std::filesystem::path unfinished_path,
                                         std::shared_ptr<FrameChannel> sender,
                                         korvex_base::ProcessThreads::Ended ended, std::shared_ptr<Outcome> outcome)
    : path_(std::move(path)),
      unfinished_path_(std::move(unfinished_path)),
      sender_(std::move(sender)),
      ended_(std::move(ended)),
      outcome_(std::move(outcome)) {}

// Moving nulls sender_, so destroying the object that create moves from logs no release.
ThreadedVideoWriter::ThreadedVideoWriter(ThreadedVideoWriter&&) noexcept = default;

tl::expected<ThreadedVideoWriter, Error> ThreadedVideoWriter::create(const std::filesystem::path& path,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t fps, std::uint8_t quality) {
  auto writer = VideoWriter::create(path, width, height, fps, quality);
  if (!writer) return tl::unexpected(std::move(writer.error()));
  // Copied before the writer moves into the closure, after which this thread can no longer ask it.
  std::filesystem::path unfinished_path = writer->unfinished_path();
  auto channel = std::make_shared<FrameChannel>(kQueueFrames);
  auto outcome = std::make_shared<Outcome>();
  // The closure holds its own references to channel and outcome, so both stay alive for a thread
  // that outlasts the front object.
  auto body = [writer = std::move(*writer), channel, outcome, path]() mutable {
    tl::expected<Stats, Error> result = tl::unexpected(Error::of(Error::Kind::ThreadPanicked));
    try {
      result = encode_frames(std::move(writer), *channel);
    } catch (...) {
      result = tl::unexpected(Error::of(Error::Kind::ThreadPanicked));
    }
    // Also reached after an exception, when encode_frames has not closed the receiver. After a
    // failed push this is the second close, so close_receiver must bear being called twice.
    channel->close_receiver();
    // The orphaned check and the store share one lock with the destructor. If the thread comes
    // first, the destructor finds the result and logs an error in it; if the destructor comes
    // first, the thread logs it. A failure is thus neither lost nor logged by both.
    std::unique_lock<std::mutex> lock(outcome->mu);
    if (!outcome->orphaned) {
      outcome->result = std::move(result);
      return;
    }
    lock.unlock();
    if (result) return;
    if (result.error().kind == Error::Kind::Superseded) {
      KVX_INFO(kLogTarget, "video recording {} let go unfinished was dropped: {}", path.string(), result.error());
    } else {
      KVX_WARN(kLogTarget, "video recording {} failed in the background: {}", path.string(), result.error());
    }
  };
  try {
    auto ended = korvex_base::ProcessThreads::start(std::string(kThreadName), std::move(body));
    return ThreadedVideoWriter(path, std::move(unfinished_path), std::move(channel), std::move(ended),
                               std::move(outcome));
  } catch (const std::system_error& e) {
    // A thread that cannot be started comes back as an Io error, so callers need not catch
    // system_error.
    return tl::unexpected(Error::with_detail(Error::Kind::Io, korvex_base::os_error_text(e.code())));
  }
}

ThreadedVideoWriter::~ThreadedVideoWriter() {
  if (sender_) {
    KVX_WARN(kLogTarget, "video recording {} released before finish: the encoder thread completes it in the background",
             path_.string());
    drop_sender();
  }
  // Empty after join, whose caller already has the outcome, so there is nothing to log or list.
  // After end_queue alone it is still valid and the steps below run.
  if (!ended_.valid()) return;
  std::optional<Error> unreported;
  {
    std::lock_guard<std::mutex> lock(outcome_->mu);
    outcome_->orphaned = true;
    // The thread may have stored a failure before orphaned was set; it will not log that one
    // itself.
    if (outcome_->result && !*outcome_->result) unreported = outcome_->result->error();
  }
  if (unreported) KVX_WARN(kLogTarget, "video recording {} failed: {}", path_.string(), *unreported);
  // Let go: ProcessThreads keeps the thread until the recording is complete.
  Background::process().add(Completing{path_, unfinished_path_, ended_});
  ended_ = {};
}

std::vector<ThreadedVideoWriter::Completing> ThreadedVideoWriter::completing_in_background() {
  return Background::process().running();
}

// Closes the queue once; the null sender_ makes later calls do nothing and tells push that the
// queue has ended.
void ThreadedVideoWriter::drop_sender() {
  if (!sender_) return;
  sender_->close_sender();
  sender_.reset();
}

void ThreadedVideoWriter::end_queue() { drop_sender(); }

tl::expected<void, Error> ThreadedVideoWriter::push(korvex_spaces::Bytes buf, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t channels) {
  if (failed_) return tl::unexpected(*failed_);
  if (!sender_) return tl::unexpected(Error::of(Error::Kind::AlreadyFinished));
  // A false send means the encoder side has closed. The steps after it collect the reason through
  // join, which can be done once, and keep it in failed_ for later pushes.
  if (sender_->send(FrameMsg{std::move(buf), width, height, channels})) return {};
  drop_sender();
  auto ended = join();
  // A thread that ended with Stats while frames were still being pushed has no error to give, so
  // ThreadExited stands in.
  failed_ = ended ? Error::of(Error::Kind::ThreadExited) : std::move(ended.error());
  return tl::unexpected(*failed_);
}

tl::expected<Stats, Error> ThreadedVideoWriter::finish() {
  if (failed_) {
    Error failed = std::move(*failed_);
    // Cleared so the error is handed out once here; a further finish reaches join and gets
    // AlreadyFinished.
    failed_.reset();
    return tl::unexpected(std::move(failed));
  }
  drop_sender();
  return join();
}

// Waits for the thread, then takes its result out of the Outcome. Emptying ended_ makes a second
// call return AlreadyFinished instead of reading a result already taken.
tl::expected<Stats, Error> ThreadedVideoWriter::join() {
  if (!ended_.valid()) return tl::unexpected(Error::of(Error::Kind::AlreadyFinished));
  ended_.wait();
  ended_ = {};
  std::lock_guard<std::mutex> lock(outcome_->mu);
  if (!outcome_->result) return tl::unexpected(Error::of(Error::Kind::ThreadPanicked));
  auto result = std::move(*outcome_->result);
  outcome_->result.reset();
  return result;
}

}  // namespace korvex_viewer::record
