// librav1e through its C API. Every handle it returns is released by the
// owner struct below, also on early returns.
#include "korvex_viewer/record/internal/av1_encoder.hpp"

#include <rav1e.h>

#include <fmt/format.h>

#include <string>

namespace korvex_viewer::record {

struct Av1Encoder::Handles {
  RaContext* ctx = nullptr;
  RaPacket* packet = nullptr;

  ~Handles() {
    if (packet) rav1e_packet_unref(packet);
    if (ctx) rav1e_context_unref(ctx);
  }
};

namespace {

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

Error config_error(std::string reason) { return Error::with_detail(Error::Kind::EncoderConfig, std::move(reason)); }

}  // namespace

Av1Encoder::Av1Encoder(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}
Av1Encoder::Av1Encoder(Av1Encoder&&) noexcept = default;
Av1Encoder::~Av1Encoder() = default;

tl::expected<Av1Encoder, Error> Av1Encoder::create(const Av1Settings& s) {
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
  };
  for (const auto& [key, value] : ints) {
    if (rav1e_config_parse_int(config.cfg, key, static_cast<int>(value)) < 0)
      return tl::unexpected(config_error(fmt::format("invalid {} {}", key, value)));
  }
  if (rav1e_config_parse(config.cfg, "low_latency", s.low_latency ? "true" : "false") < 0)
    return tl::unexpected(config_error("invalid low_latency"));
  rav1e_config_set_time_base(config.cfg, RaRational{1, s.fps});
  auto handles = std::make_unique<Handles>();
  handles->ctx = rav1e_context_new(config.cfg);
  // The C API gives no reason of its own beyond the refusal.
  if (!handles->ctx)
    return tl::unexpected(config_error(fmt::format("the encoder refused {}x{} at speed {} and quantizer {}", s.width,
                                                   s.height, s.speed, s.quantizer)));
  return Av1Encoder(std::move(handles));
}

tl::expected<void, Error> Av1Encoder::send(const I420Planes& planes) {
  FrameGuard frame{rav1e_frame_new(h_->ctx)};
  if (!frame.frame) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, "no frame could be allocated"));
  rav1e_frame_fill_plane(frame.frame, 0, planes.y.data(), planes.y.size(), planes.luma_width, 1);
  rav1e_frame_fill_plane(frame.frame, 1, planes.u.data(), planes.u.size(), planes.chroma_width, 1);
  rav1e_frame_fill_plane(frame.frame, 2, planes.v.data(), planes.v.size(), planes.chroma_width, 1);
  const RaEncoderStatus status = rav1e_send_frame(h_->ctx, frame.frame);
  if (status != RA_ENCODER_STATUS_SUCCESS)
    return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, rav1e_status_to_str(status)));
  return {};
}

tl::expected<void, Error> Av1Encoder::flush() {
  const RaEncoderStatus status = rav1e_send_frame(h_->ctx, nullptr);
  // A positive status only says the flush was already signalled.
  if (status < 0) return tl::unexpected(Error::with_detail(Error::Kind::FrameSubmit, rav1e_status_to_str(status)));
  return {};
}

Av1Encoder::Status Av1Encoder::receive() {
  if (h_->packet) {
    rav1e_packet_unref(h_->packet);
    h_->packet = nullptr;
  }
  const RaEncoderStatus status = rav1e_receive_packet(h_->ctx, &h_->packet);
  status_text_ = rav1e_status_to_str(status);
  switch (status) {
    case RA_ENCODER_STATUS_SUCCESS:
      return h_->packet ? Status::Packet : Status::Failed;
    case RA_ENCODER_STATUS_NEED_MORE_DATA:
      return Status::NeedMoreData;
    case RA_ENCODER_STATUS_ENCODED:
      return Status::Encoded;
    case RA_ENCODER_STATUS_LIMIT_REACHED:
      return Status::LimitReached;
    default:
      return Status::Failed;
  }
}

korvex_spaces::ByteSpan Av1Encoder::packet() const {
  if (!h_->packet) return {};
  return {h_->packet->data, h_->packet->len};
}

bool Av1Encoder::packet_is_key() const { return h_->packet && h_->packet->frame_type == RA_FRAME_TYPE_KEY; }

tl::expected<korvex_spaces::Bytes, Error> Av1Encoder::codec_config() const {
  RaData* data = rav1e_container_sequence_header(h_->ctx);
  if (!data) return tl::unexpected(config_error("the encoder gave no sequence header"));
  korvex_spaces::Bytes out(data->data, data->data + data->len);
  rav1e_data_unref(data);
  return out;
}

}  // namespace korvex_viewer::record
