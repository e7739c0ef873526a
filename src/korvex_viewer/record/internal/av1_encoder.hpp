// The AV1 encoder behind the recorder (SVT-AV1, and librav1e for frames
// below SVT-AV1's 64 x 64): configuration, frame submission, packet
// retrieval with its status values, and the codec configuration record of
// the configured sequence. An encoder works only in the process that made
// it: in a forked child its calls fail and its destructor lets it be.
#pragma once

#include <cstdint>
#include <memory>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/record/error.hpp"
#include "korvex_viewer/record/rgb_to_i420.hpp"

namespace korvex_viewer::record {

struct Av1Settings {
  std::uint32_t width = 0;  // even
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  int speed = 10;      // librav1e's scale; SVT-AV1 runs its own fastest fitting preset
  int quantizer = 0;  // 0 to 255, mapped onto SVT-AV1's 0 to 63
  int min_key_interval = 0;
  int max_key_interval = 150;
  bool low_latency = true;
};

class Av1Encoder {
 public:
  enum class Status : std::uint8_t {
    Packet,         // a packet is ready (packet() and packet_is_key())
    NeedMoreData,   // send another frame
    Encoded,        // a frame was encoded but no packet is out yet
    LimitReached,   // everything has been delivered after the flush
    Failed,         // status_text() names the status
  };

  static tl::expected<Av1Encoder, Error> create(const Av1Settings& settings);

  Av1Encoder(Av1Encoder&&) noexcept;
  Av1Encoder& operator=(Av1Encoder&&) = delete;
  ~Av1Encoder();

  // Copies the planes (Y rows luma_width apart, U and V chroma_width apart)
  // into a new encoder frame and submits it.
  tl::expected<void, Error> send(const I420Planes& planes);
  // Signals the end of input.
  tl::expected<void, Error> flush();

  // The next output. The packet's bytes stay valid until the next call.
  Status receive();
  korvex_spaces::ByteSpan packet() const;
  bool packet_is_key() const;
  // The encoder's name for the last status (e.g. "Failure").
  const char* status_text() const { return status_text_; }

  // The ISO BMFF av1C record (0x81, profile/level/flags, sequence header OBU).
  tl::expected<korvex_spaces::Bytes, Error> codec_config() const;

  class Backend;  // one per encoder library, in the source file

 private:
  explicit Av1Encoder(std::unique_ptr<Backend> backend);

  std::unique_ptr<Backend> h_;
  const char* status_text_ = "";
};

}  // namespace korvex_viewer::record
