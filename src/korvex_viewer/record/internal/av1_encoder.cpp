// Two AV1 encoders behind one interface. SVT-AV1 encodes every frame of at
// least 64 x 64 (its smallest); librav1e, on one worker thread of its own,
// encodes the smaller ones. Both keep their threads per encoder, so a process
// forked after a recording starts its own when it records.
#include "korvex_viewer/record/internal/av1_encoder.hpp"

#include <EbSvtAv1Enc.h>
#include <pthread.h>
#include <rav1e.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "korvex_base/os_error.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_viewer/record/av1_config.hpp"
#include "korvex_viewer/record/internal/thread_reserve.hpp"

namespace korvex_viewer::record {

namespace {

Error config_error(std::string reason) { return Error::with_detail(Error::Kind::EncoderConfig, std::move(reason)); }

const char* in_other_process_text() { return "the encoder was made in another process"; }

// SVT-AV1 keeps one table of the machine's processors for all its encoders:
// making a handle fills it (allocating it when there is none), setting the
// parameters and starting read it, and ending any handle frees it. An
// encoder made while another ends would write into it freed, or free it
// twice, and crash the process; so encoders are made and ended one at a
// time. Encoding runs on each encoder's own data and is not held.
std::mutex g_svt_setup_mu;

std::unique_lock<std::mutex> svt_setup() { return std::unique_lock<std::mutex>(g_svt_setup_mu); }

// What a fork must not meet half done, held by the calls that change state
// a child would inherit and use: librav1e's runtime makes process-wide state
// the first time it needs it (the memory reclamation of its work queues, in
// a one-time initialisation, as an encoder's worker starts), and a fork in
// the middle of that leaves the child an initialisation marked as running by
// a thread it does not have, which the child's first frame waits for for
// ever; SVT-AV1's table of processors is filled or freed as a handle is made
// or ended, and the environment is set once. These calls share the lock and
// a fork takes it alone. They are short (a worker's start, a table): frames
// are encoded, and encoders set up and torn down, outside it, so a fork never
// waits for an encode. Writers go first, so that calls one after another
// never keep a fork waiting.
pthread_rwlock_t g_fork_hold = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

class ForkHold {
 public:
  ForkHold() { (void)::pthread_rwlock_rdlock(&g_fork_hold); }
  ~ForkHold() { (void)::pthread_rwlock_unlock(&g_fork_hold); }
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;
};

// Registered as the library loads: a handler registered later could miss a
// fork that is already running the prepare handlers.
void before_fork() { (void)::pthread_rwlock_wrlock(&g_fork_hold); }

void after_fork_in_parent() { (void)::pthread_rwlock_unlock(&g_fork_hold); }

// The child's only thread is not the one that took the lock (it knows its
// writer by thread id), and the set-up lock may be held by a thread of the
// parent making or ending an encoder: both start anew.
void after_fork_in_child() {
  new (&g_svt_setup_mu) std::mutex;
  static const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  std::memcpy(&g_fork_hold, &fresh, sizeof fresh);
}

[[maybe_unused]] const int g_fork_watch = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

Error threads_refused(const std::string& reason) {
  return config_error(fmt::format("the encoder's threads could not be started: {}", reason));
}

}  // namespace

class Av1Encoder::Backend {
 public:
  virtual ~Backend() = default;
  virtual tl::expected<void, Error> send(const I420Planes& planes) = 0;
  virtual tl::expected<void, Error> flush() = 0;
  virtual Status receive(const char*& status_text) = 0;
  virtual korvex_spaces::ByteSpan packet() const = 0;
  virtual bool packet_is_key() const = 0;
  virtual tl::expected<korvex_spaces::Bytes, Error> codec_config() const = 0;
};

namespace {

// ---------------------------------------------------------------- SVT-AV1

constexpr std::uint32_t kSvtMinSide = 64;
// The fastest preset: 13 made the same files as 12 at the same speed on
// rendered and camera-like frames, so 12 is taken. In low delay each frame
// waits for the one before it, so a slower preset is paid for in full:
// preset 10 recorded at two thirds of the speed of the random-access stream
// at preset 12, with up to half again its processor time, for about 1 dB
// more on rendered frames and 0.1 dB on camera-like ones.
constexpr int kSvtPreset = 12;
// A recording runs beside an evaluation: more threads than these do not make
// a low-delay stream faster, they only take processors from the evaluation.
constexpr unsigned kSvtMaxThreads = 4;
// The side from which a frame is cut into two tiles along it, and the width
// from which into four columns.
constexpr std::uint32_t kSvtTiledSide = 256;
constexpr std::uint32_t kSvtFourColumnsWidth = 512;

// The threads an SVT-AV1 encoder starts as it starts: 16 on one processor
// and, on more, from 26 (96 x 96 on two) to over 200 (3840 x 2160 on four),
// growing with the frame. An encoder of a size made before starts as many as
// the last one did; for the first of its size, a bound above what it starts,
// and it is learnt from there.
constexpr std::size_t kSvtThreadsBound = 256;

struct SvtThreadCounts {
  std::mutex mu;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::size_t> started;
};

SvtThreadCounts& svt_thread_counts() {
  static auto* counts = new SvtThreadCounts();  // outlives writers ended at exit
  return *counts;
}

std::size_t svt_threads_needed(std::uint32_t processors, std::uint32_t width, std::uint32_t height) {
  {
    SvtThreadCounts& counts = svt_thread_counts();
    std::lock_guard lock(counts.mu);
    if (auto it = counts.started.find({processors, width, height}); it != counts.started.end()) return it->second;
  }
  if (processors <= 1) return 16;
  // Above what every size measured started, four threads of margin and more
  // per superblock along each side.
  const std::size_t across = (width + 63) / 64 + (height + 63) / 64;
  return std::min(kSvtThreadsBound, 40 + std::size_t{processors} * across);
}

void remember_svt_threads(std::uint32_t processors, std::uint32_t width, std::uint32_t height, std::size_t started) {
  if (started == 0) return;
  SvtThreadCounts& counts = svt_thread_counts();
  std::lock_guard lock(counts.mu);
  counts.started[{processors, width, height}] = started;
}

// SVT-AV1 prints its banner, configuration and warnings for every encoder;
// only its errors are kept unless the program chose a level itself. Called
// under the set-up lock: the environment changes while no other encoder is
// made (which reads it) and no fork copies it half changed.
void quiet_svt_log() {
  static bool set = false;
  if (set) return;
  set = true;
  ::setenv("SVT_LOG", "1", /*overwrite=*/0);
}

// SVT-AV1 starts its threads real-time (first-in first-out at the top
// priority) wherever the process may, as under root: they would then starve
// the evaluation being recorded and every other process on the machine, and
// processes they start inherit it. Each thread it made is put back to the
// normal policy as soon as it is there, and the calling thread, which it
// makes real-time too, gets its own policy back. Both listings are whole
// ones: a thread left out of the one before would be taken for new, one left
// out of the one after would stay real-time.
class NormalPolicyForNewThreads {
 public:
  NormalPolicyForNewThreads() : before_(korvex_base::process_thread_ids()), caller_policy_(::sched_getscheduler(0)) {
    (void)::sched_getparam(0, &caller_param_);
  }
  ~NormalPolicyForNewThreads() {
    sched_param now{};
    if (caller_policy_ >= 0 && (::sched_getscheduler(0) != caller_policy_ ||
                                (::sched_getparam(0, &now) == 0 && now.sched_priority != caller_param_.sched_priority)))
      (void)::sched_setscheduler(0, caller_policy_, &caller_param_);
    for (pid_t id : korvex_base::process_thread_ids()) {
      if (std::binary_search(before_.begin(), before_.end(), id)) continue;
      const int policy = ::sched_getscheduler(id);
      if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
      sched_param normal{};
      (void)::sched_setscheduler(id, SCHED_OTHER, &normal);
    }
  }
  NormalPolicyForNewThreads(const NormalPolicyForNewThreads&) = delete;
  NormalPolicyForNewThreads& operator=(const NormalPolicyForNewThreads&) = delete;

 private:
  std::vector<pid_t> before_;
  int caller_policy_;
  sched_param caller_param_{};
};

// The quantizer of 0 to 255 on SVT-AV1's scale of 0 to 63: a quantizer of 51
// (quality 80) gives files no larger than SVT-AV1's default stream at its
// rate factor 13 and, on camera-like frames, its picture quality (PSNR); both
// ends stay where they are.
std::uint32_t svt_qp(int quantizer) {
  const int q = std::clamp(quantizer, 0, 255);
  if (q <= 51) return static_cast<std::uint32_t>((q * 26 + 25) / 51);
  return static_cast<std::uint32_t>(26 + ((q - 51) * 37 + 102) / 204);
}

const char* svt_error_text(EbErrorType e) {
  switch (e) {
    case EB_ErrorInsufficientResources:
      return "insufficient resources";
    case EB_ErrorBadParameter:
      return "bad parameter";
    case EB_ErrorInvalidComponent:
      return "invalid component";
    case EB_ErrorMax:
      return "encode error";
    default:
      return "undefined error";
  }
}

class SvtBackend final : public Av1Encoder::Backend {
 public:
  static tl::expected<std::unique_ptr<Av1Encoder::Backend>, Error> create(const Av1Settings& s) {
    auto self = std::unique_ptr<SvtBackend>(new SvtBackend());
    self->luma_width_ = s.width;
    self->luma_height_ = s.height;
    EbSvtAv1EncConfiguration config;
    std::memset(&config, 0, sizeof config);
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::uint32_t processors = std::min(hardware, kSvtMaxThreads);
    // Released before `self` can be destroyed (which takes it again).
    const auto setup = svt_setup();
    // Before the reserve's threads start: they are the encoder's.
    const NormalPolicyForNewThreads normal_policy;
    // Every thread the encoder will start, started first: refused one half
    // way, it would never end (below).
    auto reserve = ThreadReserve::start(ThreadLibrary::SvtAv1, svt_threads_needed(processors, s.width, s.height));
    if (!reserve) return tl::unexpected(threads_refused(reserve.error()));
    const ThreadReserve::Scope from_reserve(*reserve);
    {
      const ForkHold hold;
      quiet_svt_log();
      if (EbErrorType e = svt_av1_enc_init_handle(&self->handle_, nullptr, &config); e != EB_ErrorNone) {
        self->handle_ = nullptr;
        return tl::unexpected(config_error(fmt::format("the encoder could not be made: {}", svt_error_text(e))));
      }
    }
    config.enc_mode = kSvtPreset;
    config.source_width = s.width;
    config.source_height = s.height;
    config.frame_rate_numerator = std::max<std::uint32_t>(s.fps, 1);
    config.frame_rate_denominator = 1;
    config.encoder_bit_depth = 8;
    config.encoder_color_format = EB_YUV420;
    // Low latency: every frame refers only to frames before it, and each
    // packet is the frame sent.
    config.pred_structure = s.low_latency ? SVT_AV1_PRED_LOW_DELAY_B : SVT_AV1_PRED_RANDOM_ACCESS;
    config.intra_period_length = s.max_key_interval > 0 ? s.max_key_interval - 1 : -1;
    config.intra_refresh_type = SVT_AV1_KF_REFRESH;
    config.rate_control_mode = SVT_AV1_RC_MODE_CQP_OR_CRF;
    config.enable_adaptive_quantization = 0;
    config.qp = svt_qp(s.quantizer);
    // The same BT.601 limited range as the conversion and the container's colr.
    config.color_primaries = EB_CICP_CP_BT_601;
    config.transfer_characteristics = EB_CICP_TC_BT_601;
    config.matrix_coefficients = EB_CICP_MC_BT_601;
    config.color_range = EB_CR_STUDIO_RANGE;
    config.logical_processors = processors;
    // Each frame waits for the one before it, so the threads work inside a
    // frame: two tile rows and two or four tile columns where the frame has
    // room. Two by two is a third faster on noisy 640x480 frames than one
    // tile, for files up to a tenth larger; four columns gave 600x400
    // renders 0.4 dB more at 5 % more bytes and the noisy frames the same.
    config.tile_columns = s.width >= kSvtFourColumnsWidth ? 2 : s.width >= kSvtTiledSide ? 1 : 0;
    config.tile_rows = s.height >= kSvtTiledSide ? 1 : 0;
    if (EbErrorType e = svt_av1_enc_set_parameter(self->handle_, &config); e != EB_ErrorNone)
      return tl::unexpected(config_error(fmt::format("the encoder refused {}x{} at preset {} and qp {}: {}", s.width,
                                                     s.height, kSvtPreset, config.qp, svt_error_text(e))));
    const EbErrorType started = svt_av1_enc_init(self->handle_);
    if (!reserve->refused()) remember_svt_threads(processors, s.width, s.height, reserve->taken() + reserve->beyond());
    if (reserve->refused()) {
      // Its tear-down would wait for ever for the threads it started to
      // end: it is left as it is, threads and all.
      self->handle_ = nullptr;
      return tl::unexpected(threads_refused(korvex_base::os_error_text(EAGAIN)));
    }
    if (started != EB_ErrorNone)
      return tl::unexpected(config_error(fmt::format("the encoder could not start: {}", svt_error_text(started))));
    self->started_ = true;
    EbBufferHeaderType* header = nullptr;
    if (EbErrorType e = svt_av1_enc_stream_header(self->handle_, &header); e != EB_ErrorNone || !header)
      return tl::unexpected(config_error("the encoder gave no sequence header"));
    self->sequence_header_.assign(header->p_buffer, header->p_buffer + header->n_filled_len);
    svt_av1_enc_stream_header_release(header);
    return std::unique_ptr<Av1Encoder::Backend>(std::move(self));
  }

  ~SvtBackend() override {
    // The encoder's threads (and the locks they may have held) live only in
    // the process that made it: elsewhere the handle is left alone.
    if (::getpid() != pid_) return;
    release_packet();
    if (!handle_) return;
    if (started_) {
      // The encoder ends its threads only after an end of input that follows
      // at least one frame.
      if (frames_sent_ == 0) (void)submit(I420Planes(luma_width_, luma_height_));
      if (!eos_sent_) (void)send_eos();
    }
    const auto setup = svt_setup();
    if (started_) svt_av1_enc_deinit(handle_);
    const ForkHold hold;
    svt_av1_enc_deinit_handle(handle_);
  }

  tl::expected<void, Error> send(const I420Planes& planes) override {
    if (::getpid() != pid_) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, in_other_process_text()));
    if (input_ended_) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, "input already ended"));
    return submit(planes);
  }

  tl::expected<void, Error> flush() override {
    if (::getpid() != pid_) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, in_other_process_text()));
    if (input_ended_) return {};
    input_ended_ = true;
    // With no frame the encoder would never answer after the end of input:
    // there is nothing to deliver, and the destructor ends it.
    if (frames_sent_ == 0) {
      done_ = true;
      return {};
    }
    return send_eos();
  }

  Av1Encoder::Status receive(const char*& status_text) override {
    release_packet();
    if (::getpid() != pid_) {
      status_text = in_other_process_text();
      return Av1Encoder::Status::Failed;
    }
    if (done_) {
      status_text = "limit reached";
      return Av1Encoder::Status::LimitReached;
    }
    // After the end of input the call waits for the next packet.
    const EbErrorType e = svt_av1_enc_get_packet(handle_, &packet_, eos_sent_ ? 1 : 0);
    if (e == EB_NoErrorEmptyQueue) {
      packet_ = nullptr;
      status_text = "need more data";
      return Av1Encoder::Status::NeedMoreData;
    }
    if (e != EB_ErrorNone || !packet_) {
      packet_ = nullptr;
      status_text = svt_error_text(e);
      return Av1Encoder::Status::Failed;
    }
    if (packet_->flags & EB_BUFFERFLAG_EOS) done_ = true;
    if (packet_->n_filled_len == 0) {
      release_packet();
      status_text = done_ ? "limit reached" : "encoded";
      return done_ ? Av1Encoder::Status::LimitReached : Av1Encoder::Status::Encoded;
    }
    status_text = "success";
    return Av1Encoder::Status::Packet;
  }

  korvex_spaces::ByteSpan packet() const override {
    if (!packet_) return {};
    korvex_spaces::ByteSpan bytes(packet_->p_buffer, packet_->n_filled_len);
    // A sample of the file is a temporal unit without its delimiter.
    if (bytes.size() >= 2 && bytes[0] == 0x12 && bytes[1] == 0x00) bytes = bytes.subspan(2);
    return bytes;
  }

  bool packet_is_key() const override { return packet_ && packet_->pic_type == EB_AV1_KEY_PICTURE; }

  tl::expected<korvex_spaces::Bytes, Error> codec_config() const override {
    auto record = av1c_for_sequence_header(sequence_header_);
    if (!record) return tl::unexpected(config_error("the encoder's sequence header could not be read"));
    return std::move(*record);
  }

 private:
  SvtBackend() = default;

  tl::expected<void, Error> submit(const I420Planes& planes) {
    EbSvtIOFormat picture;
    std::memset(&picture, 0, sizeof picture);
    // The encoder copies the planes before it returns.
    picture.luma = const_cast<std::uint8_t*>(planes.y.data());
    picture.cb = const_cast<std::uint8_t*>(planes.u.data());
    picture.cr = const_cast<std::uint8_t*>(planes.v.data());
    picture.y_stride = planes.luma_width;
    picture.cb_stride = planes.chroma_width;
    picture.cr_stride = planes.chroma_width;
    picture.width = planes.luma_width;
    picture.height = planes.luma_height;
    picture.color_fmt = EB_YUV420;
    picture.bit_depth = EB_EIGHT_BIT;
    EbBufferHeaderType input;
    std::memset(&input, 0, sizeof input);
    input.size = sizeof input;
    input.p_buffer = reinterpret_cast<std::uint8_t*>(&picture);
    input.n_filled_len = static_cast<std::uint32_t>(planes.y.size() + planes.u.size() + planes.v.size());
    input.n_alloc_len = input.n_filled_len;
    input.pts = static_cast<std::int64_t>(frames_sent_);
    input.pic_type = EB_AV1_INVALID_PICTURE;
    if (EbErrorType e = svt_av1_enc_send_picture(handle_, &input); e != EB_ErrorNone)
      return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, svt_error_text(e)));
    ++frames_sent_;
    return {};
  }

  tl::expected<void, Error> send_eos() {
    EbBufferHeaderType eos;
    std::memset(&eos, 0, sizeof eos);
    eos.size = sizeof eos;
    eos.flags = EB_BUFFERFLAG_EOS;
    eos.pic_type = EB_AV1_INVALID_PICTURE;
    eos_sent_ = true;
    if (EbErrorType e = svt_av1_enc_send_picture(handle_, &eos); e != EB_ErrorNone)
      return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, svt_error_text(e)));
    return {};
  }

  void release_packet() {
    if (packet_) svt_av1_enc_release_out_buffer(&packet_);
    packet_ = nullptr;
  }

  EbComponentType* handle_ = nullptr;
  EbBufferHeaderType* packet_ = nullptr;
  korvex_spaces::Bytes sequence_header_;
  pid_t pid_ = ::getpid();
  std::uint32_t luma_width_ = 0, luma_height_ = 0;
  std::uint64_t frames_sent_ = 0;
  bool started_ = false;
  bool eos_sent_ = false;     // the end of input went to the encoder
  bool input_ended_ = false;  // flush() was called
  bool done_ = false;
};

// ---------------------------------------------------------------- librav1e

struct ConfigGuard {
  RaConfig* cfg = rav1e_config_default();
  ~ConfigGuard() {
    if (cfg) rav1e_config_unref(cfg);
  }
};

struct FrameGuard {
  RaFrame* frame;
  ~FrameGuard() {
    if (frame) rav1e_frame_unref(frame);
  }
};

// librav1e starts one thread as an encoder is made (its worker: the pool of
// one thread each encoder has), and none after.
constexpr std::size_t kRav1eThreads = 1;

class Rav1eBackend final : public Av1Encoder::Backend {
 public:
  static tl::expected<std::unique_ptr<Av1Encoder::Backend>, Error> create(const Av1Settings& s) {
    // The encoder's worker, started first: refused it, the library would
    // panic, which ends the process.
    auto reserve = ThreadReserve::start(ThreadLibrary::Rav1e, kRav1eThreads);
    if (!reserve) return tl::unexpected(threads_refused(reserve.error()));
    const ThreadReserve::Scope from_reserve(*reserve);
    const ForkHold hold;
    ConfigGuard config;
    if (!config.cfg) return tl::unexpected(config_error("the encoder could not allocate a configuration"));
    const struct {
      const char* key;
      long long value;
    } ints[] = {
        {"width", s.width},
        {"height", s.height},
        {"speed", s.speed},
        {"quantizer", s.quantizer},
        {"min_key_frame_interval", s.min_key_interval},
        {"key_frame_interval", s.max_key_interval},
        // A pool of its own for this encoder (none would mean the library's
        // process-wide pool, which a forked child does not have).
        {"threads", 1},
    };
    for (const auto& [key, value] : ints) {
      if (rav1e_config_parse_int(config.cfg, key, static_cast<int>(value)) < 0)
        return tl::unexpected(config_error(fmt::format("invalid {} {}", key, value)));
    }
    if (rav1e_config_parse(config.cfg, "low_latency", s.low_latency ? "true" : "false") < 0)
      return tl::unexpected(config_error("invalid low_latency"));
    rav1e_config_set_time_base(config.cfg, RaRational{1, s.fps});
    auto self = std::unique_ptr<Rav1eBackend>(new Rav1eBackend());
    self->ctx_ = rav1e_context_new(config.cfg);
    // The C API gives no reason of its own beyond the refusal.
    if (!self->ctx_)
      return tl::unexpected(config_error(fmt::format("the encoder refused {}x{} at speed {} and quantizer {}", s.width,
                                                     s.height, s.speed, s.quantizer)));
    self->wait_for_worker();
    return std::unique_ptr<Av1Encoder::Backend>(std::move(self));
  }

  ~Rav1eBackend() override {
    // In a forked child the encoder's worker does not exist: let it be.
    if (::getpid() != pid_ || (!ctx_ && !packet_)) return;
    const ForkHold hold;
    if (packet_) rav1e_packet_unref(packet_);
    if (ctx_) rav1e_context_unref(ctx_);
  }

  tl::expected<void, Error> send(const I420Planes& planes) override {
    if (::getpid() != pid_) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, in_other_process_text()));
    FrameGuard frame{rav1e_frame_new(ctx_)};
    if (!frame.frame) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, "no frame could be allocated"));
    rav1e_frame_fill_plane(frame.frame, 0, planes.y.data(), planes.y.size(), planes.luma_width, 1);
    rav1e_frame_fill_plane(frame.frame, 1, planes.u.data(), planes.u.size(), planes.chroma_width, 1);
    rav1e_frame_fill_plane(frame.frame, 2, planes.v.data(), planes.v.size(), planes.chroma_width, 1);
    const RaEncoderStatus status = rav1e_send_frame(ctx_, frame.frame);
    if (status != RA_ENCODER_STATUS_SUCCESS)
      return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, rav1e_status_to_str(status)));
    return {};
  }

  tl::expected<void, Error> flush() override {
    if (::getpid() != pid_) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, in_other_process_text()));
    const RaEncoderStatus status = rav1e_send_frame(ctx_, nullptr);
    // A positive status only says the flush was already signalled.
    if (status < 0) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, rav1e_status_to_str(status)));
    return {};
  }

  Av1Encoder::Status receive(const char*& status_text) override {
    if (::getpid() != pid_) {
      status_text = in_other_process_text();
      return Av1Encoder::Status::Failed;
    }
    if (packet_) {
      rav1e_packet_unref(packet_);
      packet_ = nullptr;
    }
    const RaEncoderStatus status = rav1e_receive_packet(ctx_, &packet_);
    status_text = rav1e_status_to_str(status);
    switch (status) {
      case RA_ENCODER_STATUS_SUCCESS:
        return packet_ ? Av1Encoder::Status::Packet : Av1Encoder::Status::Failed;
      case RA_ENCODER_STATUS_NEED_MORE_DATA:
        return Av1Encoder::Status::NeedMoreData;
      case RA_ENCODER_STATUS_ENCODED:
        return Av1Encoder::Status::Encoded;
      case RA_ENCODER_STATUS_LIMIT_REACHED:
        return Av1Encoder::Status::LimitReached;
      default:
        return Av1Encoder::Status::Failed;
    }
  }

  korvex_spaces::ByteSpan packet() const override {
    if (!packet_) return {};
    return {packet_->data, packet_->len};
  }

  bool packet_is_key() const override { return packet_ && packet_->frame_type == RA_FRAME_TYPE_KEY; }

  tl::expected<korvex_spaces::Bytes, Error> codec_config() const override {
    RaData* data = rav1e_container_sequence_header(ctx_);
    if (!data) return tl::unexpected(config_error("the encoder gave no sequence header"));
    korvex_spaces::Bytes out(data->data, data->data + data->len);
    rav1e_data_unref(data);
    return out;
  }

 private:
  Rav1eBackend() = default;

  // The encoder's worker thread starts on its own after the context is made,
  // and on its way sets up the library's process-wide state the first time
  // (the memory reclamation of its work queues). Asking for a packet hands
  // the worker a job and waits for it, so the worker has finished starting
  // before the caller lets go of the lock of librav1e's calls: no fork meets
  // it half way. A new encoder has no packet yet, and the call changes
  // nothing in it.
  void wait_for_worker() {
    RaPacket* none = nullptr;
    (void)rav1e_receive_packet(ctx_, &none);
    if (none) rav1e_packet_unref(none);
  }

  RaContext* ctx_ = nullptr;
  RaPacket* packet_ = nullptr;
  pid_t pid_ = ::getpid();
};

}  // namespace

Av1Encoder::Av1Encoder(std::unique_ptr<Backend> backend) : h_(std::move(backend)) {}
Av1Encoder::Av1Encoder(Av1Encoder&&) noexcept = default;
Av1Encoder::~Av1Encoder() = default;

tl::expected<Av1Encoder, Error> Av1Encoder::create(const Av1Settings& s) {
  auto backend = s.width >= kSvtMinSide && s.height >= kSvtMinSide ? SvtBackend::create(s) : Rav1eBackend::create(s);
  if (!backend) return tl::unexpected(std::move(backend.error()));
  return Av1Encoder(std::move(*backend));
}

tl::expected<void, Error> Av1Encoder::send(const I420Planes& planes) { return h_->send(planes); }

tl::expected<void, Error> Av1Encoder::flush() { return h_->flush(); }

Av1Encoder::Status Av1Encoder::receive() { return h_->receive(status_text_); }

korvex_spaces::ByteSpan Av1Encoder::packet() const { return h_->packet(); }

bool Av1Encoder::packet_is_key() const { return h_->packet_is_key(); }

tl::expected<korvex_spaces::Bytes, Error> Av1Encoder::codec_config() const { return h_->codec_config(); }

}  // namespace korvex_viewer::record
