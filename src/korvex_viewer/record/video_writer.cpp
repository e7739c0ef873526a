// The recorder's frame path and file layout: ftyp, a 64-bit mdat whose
// payload grows packet by packet from offset 48, and the moov at the end.
#include "korvex_viewer/record/video_writer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "korvex_base/log.hpp"
#include "korvex_viewer/frame/rgb_from_hwc.hpp"
#include "korvex_viewer/record/av1_config.hpp"
#include "korvex_viewer/record/internal/av1_encoder.hpp"
#include "korvex_viewer/record/internal/buffered_file.hpp"

namespace korvex_viewer::record {

namespace {

// Turns pushed frames into an MP4 file through one encoder and one output file. create writes the
// leading boxes; each push checks the frame, converts it to planes, sends it to the encoder and
// drains the packets that are ready into the file, noting a Sample for each. finish flushes,
// drains the rest, and has complete_file append the moov built from those samples, patch the mdat
// size and put the file at its path. done_ marks a writer that has been finished, discarded or
// moved from, and keeps the destructor from touching the output again.
constexpr std::string_view kLogTarget = "korvex_viewer::record";
constexpr std::uint32_t kMaxSide = 65535;
// Empty polls in a row after the flush before the encoder is given up on.
constexpr int kFlushPatience = 100000;

}  // namespace

// Maps quality linearly and inversely, multiplying before dividing to keep the integer precision:
// 100 gives 0, 50 gives 50 * 255 / 100 = 127, and 1 gives 25245 / 100 = 252. The clamp makes 252
// the largest result.
int quantizer_for_quality(std::uint8_t quality) {
  const int q = std::clamp<int>(quality, 1, 100);
  return (100 - q) * 255 / 100;
}

VideoWriter::VideoWriter(std::filesystem::path path, std::unique_ptr<Av1Encoder> encoder,
                         std::unique_ptr<BufferedFile> out, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps)
    : path_(std::move(path)),
      ctx_(std::move(encoder)),
      out_(std::move(out)),
      planes_(width, height),
      width_(width),
      height_(height),
      fps_(fps) {}

// Setting done_ in the source matters: its out_ is null after the move, and its destructor would
// otherwise call discard through it.
VideoWriter::VideoWriter(VideoWriter&& other) noexcept
    : path_(std::move(other.path_)),
      ctx_(std::move(other.ctx_)),
      out_(std::move(other.out_)),
      samples_(std::move(other.samples_)),
      planes_(std::move(other.planes_)),
      rgb_(std::move(other.rgb_)),
      sequence_header_(std::move(other.sequence_header_)),
      mdat_bytes_(other.mdat_bytes_),
      frames_sent_(other.frames_sent_),
      width_(other.width_),
      height_(other.height_),
      fps_(other.fps_),
      done_(std::exchange(other.done_, true)) {}

VideoWriter::~VideoWriter() {
  if (done_) return;
  out_->discard();
  if (frames_sent_ == 0) {
    KVX_WARN(kLogTarget, "video recording released before any frame was recorded: nothing was put at {}",
             path_.string());
    return;
  }
  KVX_WARN(kLogTarget, "video recording released before finish: nothing was put at {} and its frames are dropped",
           path_.string(), korvex_base::log::field("frames", samples_.size()));
}

// Sets done_ first, so the destructor neither discards again nor logs a warning.
void VideoWriter::discard() && {
  if (done_) return;
  done_ = true;
  out_->discard();
}

const std::filesystem::path& VideoWriter::unfinished_path() const { return out_->unfinished_path(); }

tl::expected<VideoWriter, Error> VideoWriter::create(const std::filesystem::path& path, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t fps, std::uint8_t quality) {
  if (width < 2 || height < 2) return tl::unexpected(Error::sized(Error::Kind::FrameTooSmall, width, height));
  if (width > kMaxSide || height > kMaxSide)
    return tl::unexpected(Error::sized(Error::Kind::FrameTooLarge, width, height));
  fps = std::max<std::uint32_t>(fps, 1);
  Av1Settings settings;
  // Clearing the low bit rounds down to even, so a 101x51 recording is encoded at 100x50. The
  // writer itself keeps 101x51, because push compares incoming frames with the size given at
  // creation.
  settings.width = width & ~1u;
  settings.height = height & ~1u;
  settings.fps = fps;
  settings.quantizer = quantizer_for_quality(quality);
  auto encoder = Av1Encoder::create(settings);
  if (!encoder) return tl::unexpected(std::move(encoder.error()));
  auto file = BufferedFile::create(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  auto out = std::make_unique<BufferedFile>(std::move(*file));
  // The order fixes the layout: packets follow the mdat header directly, and complete_file later
  // overwrites the size field inside it.
  for (const auto& header : {ftyp_box(), mdat_header()}) {
    if (auto w = out->write(header); !w) return tl::unexpected(std::move(w.error()));
  }
  return VideoWriter(path, std::make_unique<Av1Encoder>(std::move(*encoder)), std::move(out), width, height, fps);
}

// Rejects a bad frame before the encoder sees it. An error leaves done_ unset, so the caller still
// has to discard the writer or let it be destroyed.
tl::expected<void, Error> VideoWriter::push(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height,
                                            std::uint32_t channels) {
  if (done_) return tl::unexpected(Error::of(Error::Kind::AlreadyFinished));
  if (width != width_ || height != height_) return tl::unexpected(Error::size_changed(width_, height_, width, height));
  // need is empty when no byte count can be given for the shape. Data longer than needed is
  // accepted; shorter data is refused.
  const auto need = frame::hwc_byte_count(width, height, channels);
  if ((channels != 1 && channels != 3 && channels != 4) || !need || data.size() < *need)
    return tl::unexpected(Error::of(Error::Kind::NotHwcImage));
  // Three-channel input is converted straight from the caller's bytes; the other layouts go
  // through rgb_ first.
  korvex_spaces::ByteSpan rgb = data;
  if (channels != 3) {
    if (!frame::rgb_from_hwc_into(data, width, height, channels, rgb_))
      return tl::unexpected(Error::of(Error::Kind::NotHwcImage));
    rgb = rgb_;
  }
  if (!rgb_to_i420(rgb, width, height, planes_)) return tl::unexpected(Error::of(Error::Kind::NotHwcImage));
  if (auto sent = ctx_->send(planes_); !sent) return sent;
  ++frames_sent_;
  // Takes what the encoder has ready now. A frame may yield no packet yet, so samples_ can lag
  // behind frames_sent_ until the flush.
  return drain(false);
}

// Moves packets from the encoder to the file. After a push it returns at the first poll without a
// packet; when flushing it polls on until LimitReached, since an empty poll then does not mean the
// end.
tl::expected<void, Error> VideoWriter::drain(bool flushing) {
  int empty_polls = 0;
  for (;;) {
    switch (ctx_->receive()) {
      case Av1Encoder::Status::Packet: {
        const korvex_spaces::ByteSpan packet = ctx_->packet();
        // A packet is one frame; anything near 4 GiB is not one the sample
        // table could describe.
        if (packet.size() > UINT32_MAX) {
          Error e = Error::of(Error::Kind::TrackTooLarge);
          // The number of the refused packet, counting from 1.
          e.count = samples_.size() + 1;
          return tl::unexpected(std::move(e));
        }
        if (auto w = out_->write(packet); !w) return w;
        // Counted after the write succeeds, so the total matches the payload that the mdat size
        // must cover.
        mdat_bytes_ += packet.size();
        if (sequence_header_.empty()) {
          // Searched in each packet until one is found; complete_file needs it for the codec
          // record.
          if (auto obu = find_sequence_header_obu(packet)) sequence_header_.assign(obu->begin(), obu->end());
        }
        samples_.push_back(Sample{static_cast<std::uint32_t>(packet.size()), ctx_->packet_is_key()});
        // The patience counts empty polls in a row, so a slow flush that still delivers packets is
        // not given up.
        empty_polls = 0;
        break;
      }
      case Av1Encoder::Status::NeedMoreData:
      case Av1Encoder::Status::Encoded:
        if (!flushing) return {};
        if (++empty_polls >= kFlushPatience) return tl::unexpected(Error::of(Error::Kind::FlushIncomplete));
        break;
      case Av1Encoder::Status::LimitReached:
        return {};
      case Av1Encoder::Status::Failed:
        return tl::unexpected(Error::with_detail(Error::Kind::PacketReceive, ctx_->status_text()));
    }
  }
}

tl::expected<Stats, Error> VideoWriter::finish() && {
  if (done_) return tl::unexpected(Error::of(Error::Kind::AlreadyFinished));
  // Set before any step that can fail, so a failed finish cannot be retried and the destructor
  // stays silent about an error already returned.
  done_ = true;
  // A recording that cannot be put at the path is not worth the flush (one
  // of no frame still says so).
  if (frames_sent_ > 0 && out_->superseded()) {
    out_->discard();
    return tl::unexpected(Error::superseded(path_));
  }
  auto result = complete_file();
  if (!result) out_->discard();
  return result;
}

// The steps depend on their order: the flush and drain complete samples_ and sequence_header_, the
// moov is built from both, and the file is put at the path last, so an earlier failure leaves
// nothing there.
tl::expected<Stats, Error> VideoWriter::complete_file() {
  if (auto flushed = ctx_->flush(); !flushed) return tl::unexpected(std::move(flushed.error()));
  if (auto drained = drain(true); !drained) return tl::unexpected(std::move(drained.error()));
  if (samples_.empty()) return tl::unexpected(Error::of(Error::Kind::NoFrames));
  auto av1c = ctx_->codec_config();
  if (!av1c) return tl::unexpected(std::move(av1c.error()));
  const korvex_spaces::Bytes record = complete_av1c(*av1c, sequence_header_);
  const Track track{planes_.luma_width, planes_.luma_height, fps_, samples_, record};
  auto moov = moov_box(track);
  if (!moov) return tl::unexpected(std::move(moov.error()));
  if (auto w = out_->write(*moov); !w) return tl::unexpected(std::move(w.error()));
  std::array<std::uint8_t, 8> size{};
  // Covers the mdat header and the packets. The moov just written lies after the mdat and is not
  // counted.
  const std::uint64_t mdat_size = kMdatHeaderBytes + mdat_bytes_;
  // Big-endian, highest byte first: a size of 1000 (0x3E8) gives six zero bytes, then 0x03 at i =
  // 6 and 0xE8 at i = 7.
  for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(mdat_size >> (56 - 8 * i));
  if (auto w = out_->write_at(kMdatSizeOffset, size); !w) return tl::unexpected(std::move(w.error()));
  if (auto put = out_->put_at_path(); !put) return tl::unexpected(std::move(put.error()));
  // Counts the packets written, not the frames sent.
  return Stats{static_cast<std::uint32_t>(samples_.size()), planes_.luma_width, planes_.luma_height};
}

}  // namespace korvex_viewer::record
