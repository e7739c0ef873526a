/*
 * Tests the writer that encodes on the calling thread and puts an MP4 with AV1 video at a path.
 * The usual order is create, push for each frame, then finish on the moved writer, which returns
 * the frame count and the even size recorded. The long test checks the result with ffprobe and
 * ffmpeg and then reads the boxes byte by byte. The others cover refused sizes and frames, and
 * what is left in the folder when a recording is empty, released unfinished or overtaken by a
 * newer writer of the same path. Each test has a folder to itself, so counting its entries shows
 * leftover files.
 */
#include "korvex_viewer/record/video_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "korvex_base/log.hpp"
#include "korvex_viewer/record/recording_checks.hpp"

namespace korvex_viewer::record {
namespace {

namespace fs = std::filesystem;
using testing::be16;
using testing::be32;
using testing::be64;
using testing::Bytes;

using VideoWriterTest = testing::RecordingDirTest;

// A smoothly moving gradient: no scene cuts, so key frames come only from
// the key-frame interval.
Bytes moving_frame(std::uint32_t width, std::uint32_t height, std::uint32_t channels, int t) {
  // Channel c moves by c + 1 per frame, so the colours shift against each other. At t = 10 the
  // first pixel is 10, 20, 30 in a three-channel frame.
  Bytes out(static_cast<std::size_t>(width) * height * channels);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < channels; ++c)
        out[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<std::uint8_t>((x + 2 * y + t * (c + 1)) & 0xFF);
  return out;
}

TEST_F(VideoWriterTest, TwoHundredOddSizedFramesGiveAnMp4ThatFfprobeReadsAndWhoseBoxesAreExact) {
  ASSERT_TRUE(testing::have_ffprobe()) << "ffprobe/ffmpeg missing: run scripts/install-deps.sh";
  const fs::path path = dir_ / "out.mp4";
  // Both sides are odd, so the recording must come out as 240x180 everywhere: in the stats, in
  // ffprobe's answer and in the boxes.
  auto writer = VideoWriter::create(path, 241, 181, 30, 75);
  ASSERT_TRUE(writer) << to_string(writer.error());
  for (int t = 0; t < 200; ++t) {
    const Bytes frame = moving_frame(241, 181, 3, t);
    auto pushed = writer->push(frame, 241, 181, 3);
    ASSERT_TRUE(pushed) << to_string(pushed.error());
  }
  auto stats = std::move(*writer).finish();
  ASSERT_TRUE(stats) << to_string(stats.error());
  EXPECT_EQ(*stats, (Stats{200, 240, 180}));

  const auto probe = testing::run_command(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 " +
      testing::shell_quoted(path));
  ASSERT_EQ(probe.status, 0) << probe.output;
  // The whole text is compared, so a second video stream or a message on stderr would fail this as
  // well.
  EXPECT_EQ(probe.output, "codec_name=av1\nwidth=240\nheight=180\nnb_read_frames=200\n");
  // Decodes the whole file and throws the pictures away. With only errors logged, empty output
  // means the decoder had no complaint.
  const auto decode = testing::run_command("ffmpeg -nostdin -v error -i " + testing::shell_quoted(path) + " -f null -");
  EXPECT_EQ(decode.status, 0) << decode.output;
  EXPECT_EQ(decode.output, "");

  const Bytes file = testing::read_file(path);
  const testing::BoxMap boxes = testing::walk_file(file);
  ASSERT_TRUE(boxes.count("ftyp") && boxes.count("mdat") && boxes.count("moov"));
  EXPECT_EQ(boxes.at("ftyp").offset, 0u);
  EXPECT_EQ(boxes.at("ftyp").size, 32u);
  const testing::Box mdat = boxes.at("mdat");
  const testing::Box moov = boxes.at("moov");
  EXPECT_EQ(mdat.offset, 32u);
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, here at 32 + 8 = 40.
  // The header is then 16 bytes long and the content starts at 48.
  EXPECT_EQ(be32(file, 32), 1u) << "mdat carries a 64-bit size";
  // The mdat box must end exactly where moov begins, and moov at the end of the file, so there are
  // no gaps or stray bytes.
  EXPECT_EQ(be64(file, 40), moov.offset - 32);
  EXPECT_EQ(mdat.body, 48u);
  EXPECT_EQ(moov.offset + moov.size, file.size());

  const testing::Box co64 = boxes.at("moov/trak/mdia/minf/stbl/co64");
  // One chunk holds all samples, and its offset is the start of the mdat content. The count
  // follows four bytes of version and flags.
  EXPECT_EQ(be32(file, co64.body + 4), 1u);
  EXPECT_EQ(be64(file, co64.body + 8), 48u);

  const testing::Box stsz = boxes.at("moov/trak/mdia/minf/stbl/stsz");
  // The content of stsz is version and flags, a common sample size, the count, then one 32-bit
  // size per sample from byte 12.
  ASSERT_EQ(be32(file, stsz.body + 8), 200u);
  std::uint64_t payload = 0;
  for (std::size_t i = 0; i < 200; ++i) payload += be32(file, stsz.body + 12 + 4 * i);
  // The sample sizes add up to the mdat content without its 16-byte header, so every byte there
  // belongs to a sample.
  EXPECT_EQ(payload, moov.offset - 48);
  // 8 bytes of box header and 12 of fixed fields come before the 200 entries: 820 bytes in all.
  EXPECT_EQ(stsz.size, 20u + 4 * 200);

  const testing::Box stss = boxes.at("moov/trak/mdia/minf/stbl/stss");
  std::vector<std::uint32_t> keys;
  for (std::uint32_t i = 0, n = be32(file, stss.body + 4); i < n; ++i) keys.push_back(be32(file, stss.body + 8 + 4 * i));
  // Sample numbers count from 1, so the key frames are 150 frames apart. The next would be 301,
  // past the end.
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{1, 151}));

  const testing::Box av1c = boxes.at("moov/trak/mdia/minf/stbl/stsd/av01/av1C");
  // The top bit is a fixed marker and the low seven bits are the version, 1.
  EXPECT_EQ(file.at(av1c.body), 0x81);
  // Profile 0, the level index of the sequence header, 8-bit 4:2:0, then the
  // sequence header OBU (one byte of OBU header, one of size; no timing
  // information, so the first operating point's level is at bits 24 to 28).
  ASSERT_GT(av1c.size, 8u + 4 + 2 + 4);
  EXPECT_EQ((file.at(av1c.body + 4) >> 3) & 0x0F, 1) << "OBU_SEQUENCE_HEADER";
  // Skips the four configuration bytes, the OBU header and its size byte.
  const std::size_t payload_at = av1c.body + 6;
  // The flag is the sixth bit, after three bits of profile and two still-picture flags. Were it
  // set, more fields would come before the level and the next read would be wrong.
  ASSERT_EQ(file.at(payload_at) & 0x04, 0) << "no timing information";
  const std::uint8_t level = file.at(payload_at + 3) >> 3;
  // With profile 0 in the top three bits, the second byte equals the level index. In 0x0C the two
  // set bits are the horizontal and vertical chroma subsampling.
  EXPECT_EQ(Bytes(file.begin() + av1c.body, file.begin() + av1c.body + 4), (Bytes{0x81, level, 0x0C, 0x00}));
  const testing::Box av01 = boxes.at("moov/trak/mdia/minf/stbl/stsd/av01");
  EXPECT_EQ(be16(file, av01.body + 24), 240);
  EXPECT_EQ(be16(file, av01.body + 26), 180);
  const testing::Box tkhd = boxes.at("moov/trak/tkhd");
  // The track header holds its sizes as 16.16 fixed point, hence the shift; the sample entry above
  // holds plain 16-bit integers.
  EXPECT_EQ(be32(file, tkhd.body + 76), 240u << 16);
  EXPECT_EQ(be32(file, tkhd.body + 80), 180u << 16);
  const testing::Box mvhd = boxes.at("moov/mvhd");
  EXPECT_EQ(be32(file, mvhd.body + 12), 30u) << "timescale";
  // In units of the timescale, so each frame lasts one tick: 200 / 30 is about 6.7 seconds.
  EXPECT_EQ(be32(file, mvhd.body + 16), 200u) << "duration";
}

TEST_F(VideoWriterTest, CreationChecksTheFrameSize) {
  struct Case {
    std::uint32_t width, height;
    const char* error;  // nullptr: accepted
  };
  // 65535 is the largest side that the 16-bit size fields of the sample entry can hold. The
  // refused cases break the limits one side at a time.
  const Case cases[] = {
      {16, 16, nullptr},
      {1, 100, "frame too small to record: 1x100"},
      {100, 1, "frame too small to record: 100x1"},
      {70000, 10, "frame too large to record: 70000x10 (max 65535 per side)"},
      {10, 65536, "frame too large to record: 10x65536 (max 65535 per side)"},
  };
  for (const Case& c : cases) {
    auto writer = VideoWriter::create(dir_ / "size.mp4", c.width, c.height, 30, 80);
    if (c.error == nullptr) {
      ASSERT_TRUE(writer) << c.width << "x" << c.height << ": " << to_string(writer.error());
      const Bytes frame(static_cast<std::size_t>(c.width) * c.height * 3, 200);
      ASSERT_TRUE(writer->push(frame, c.width, c.height, 3));
      EXPECT_TRUE(std::move(*writer).finish());
    } else {
      ASSERT_FALSE(writer) << c.width << "x" << c.height;
      EXPECT_EQ(to_string(writer.error()), c.error);
    }
  }
}

// The sizes below 16 that pass the recorder's own check are up to the
// encoder: Debian's librav1e 0.5 refuses them as a configuration.
TEST_F(VideoWriterTest, TinyFramesAreRecordedOrRefusedByTheEncoderConfiguration) {
  auto writer = VideoWriter::create(dir_ / "tiny.mp4", 2, 2, 30, 80);
  // Either result is accepted, but a refusal must be of the encoder configuration kind, not the
  // recorder's own size error.
  if (!writer) {
    EXPECT_EQ(writer.error().kind, Error::Kind::EncoderConfig) << to_string(writer.error());
    return;
  }
  ASSERT_TRUE(writer->push(Bytes(2 * 2 * 3, 200), 2, 2, 3));
  auto stats = std::move(*writer).finish();
  ASSERT_TRUE(stats) << to_string(stats.error());
  EXPECT_EQ(*stats, (Stats{1, 2, 2}));
}

TEST_F(VideoWriterTest, QualityMapsToTheQuantizer) {
  struct Case {
    std::uint8_t quality;
    int quantizer;
  };
  // The values fit (100 - quality) * 255 / 100 rounded down, with the quality held to 1 to 100: 75
  // gives 6375 / 100 = 63. So 0 counts as 1 and 200 as 100.
  for (const Case& c : {Case{0, 252}, Case{1, 252}, Case{60, 102}, Case{75, 63}, Case{80, 51}, Case{100, 0},
                        Case{200, 0}}) {
    EXPECT_EQ(quantizer_for_quality(c.quality), c.quantizer) << int{c.quality};
  }
}

TEST_F(VideoWriterTest, FpsZeroRecordsWithTimescaleOne) {
  const fs::path path = dir_ / "fps0.mp4";
  auto writer = VideoWriter::create(path, 16, 16, 0, 50);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->push(Bytes(16 * 16 * 3, 9), 16, 16, 3));
  ASSERT_TRUE(std::move(*writer).finish());
  const Bytes file = testing::read_file(path);
  const testing::BoxMap boxes = testing::walk_file(file);
  // The movie and the media header each carry a timescale, and both must be 1, as times are
  // divided by it.
  EXPECT_EQ(be32(file, boxes.at("moov/mvhd").body + 12), 1u);
  EXPECT_EQ(be32(file, boxes.at("moov/trak/mdia/mdhd").body + 12), 1u);
}

TEST_F(VideoWriterTest, RefusesFramesThatAreNotOneThreeOrFourChannelImagesOfTheCreationSize) {
  auto writer = VideoWriter::create(dir_ / "bad.mp4", 18, 16, 30, 80);
  ASSERT_TRUE(writer);
  struct Case {
    std::uint32_t width, height, channels;
    std::size_t bytes;
    const char* error;
  };
  // The case with 0 channels has a full three-channel buffer, so the channel count alone is at
  // fault. The 16x18 frame has the right number of bytes, so only its sides give it away.
  const Case cases[] = {
      {18, 16, 2, 18 * 16 * 2, "frame is not a 1/3/4-channel HWC image"},
      {18, 16, 5, 18 * 16 * 5, "frame is not a 1/3/4-channel HWC image"},
      {18, 16, 0, 18 * 16 * 3, "frame is not a 1/3/4-channel HWC image"},
      {18, 16, 3, 18 * 16 * 3 - 1, "frame is not a 1/3/4-channel HWC image"},
      {16, 18, 3, 18 * 16 * 3, "frame size changed mid-recording: expected 18x16, got 16x18"},
  };
  // One writer takes all the refusals and must stay usable: the stats at the end count just the
  // two good frames.
  for (const Case& c : cases) {
    auto pushed = writer->push(Bytes(c.bytes, 1), c.width, c.height, c.channels);
    ASSERT_FALSE(pushed) << c.channels;
    EXPECT_EQ(to_string(pushed.error()), c.error);
  }
  // Grey and RGBA frames are converted; bytes beyond the frame are ignored.
  EXPECT_TRUE(writer->push(Bytes(18 * 16 * 1, 100), 18, 16, 1));
  EXPECT_TRUE(writer->push(Bytes(18 * 16 * 4 + 7, 100), 18, 16, 4));
  auto stats = std::move(*writer).finish();
  ASSERT_TRUE(stats) << to_string(stats.error());
  EXPECT_EQ(*stats, (Stats{2, 18, 16}));
}

TEST_F(VideoWriterTest, FinishWithoutFramesFailsAndPushAfterFinishIsRefused) {
  auto writer = VideoWriter::create(dir_ / "empty.mp4", 16, 16, 30, 80);
  ASSERT_TRUE(writer);
  // The moved writer is still used below: finish is called on it in place, and its refusal of
  // later pushes is part of what is tested.
  auto stats = std::move(*writer).finish();
  ASSERT_FALSE(stats);
  EXPECT_EQ(to_string(stats.error()), "no frames were recorded");
  auto pushed = writer->push(Bytes(16 * 16 * 3, 0), 16, 16, 3);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(to_string(pushed.error()), "video writer already finished");
}

TEST_F(VideoWriterTest, AnEmptyRecordingLeavesNoFileItCreatedAndNeverRemovesOneThatStoodThere) {
  struct Case {
    const char* name;
    bool finish;        // finish(), else released unfinished
    bool file_existed;  // a file stood at the path before
  };
  // Both ways of ending a writer, each with and without a file at the path beforehand.
  const Case cases[] = {
      {"finished", true, false},
      {"released", false, false},
      {"finished over a file", true, true},
      {"released over a file", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "empty.mp4";
    // Clears what the case before left, so that each one starts from its own state.
    fs::remove(path);
    if (c.file_existed) testing::write_file(path, Bytes(100, 7));
    {
      auto writer = VideoWriter::create(path, 16, 16, 30, 80);
      ASSERT_TRUE(writer);
      // A refused frame does not count, so the recording is still empty when it ends.
      ASSERT_FALSE(writer->push(Bytes(16 * 16 * 2, 0), 16, 16, 2));  // refused: two channels
      if (c.finish) {
        auto stats = std::move(*writer).finish();
        ASSERT_FALSE(stats);
        EXPECT_EQ(to_string(stats.error()), "no frames were recorded");
      }
    }
    // The block has released the writer by now, so its clean-up is done. A file is there exactly
    // when one stood there before.
    EXPECT_EQ(fs::exists(path), c.file_existed);
  }
}

TEST_F(VideoWriterTest, AnEmptyRecordingLeavesAFilePutInItsPlaceAlone) {
  const fs::path path = dir_ / "moved.mp4";
  auto writer = VideoWriter::create(path, 16, 16, 30, 80);
  ASSERT_TRUE(writer);
  // The file appears after create, so a check made only at creation would miss it. Its ten bytes
  // must survive the failed finish.
  testing::write_file(path, Bytes(10, 1));
  ASSERT_FALSE(std::move(*writer).finish());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 10u);
}

TEST_F(VideoWriterTest, AFileThatCannotBeCreatedReportsThePathAndTheSystemError) {
  // The parent folder does not exist, and create reports that instead of making it.
  const fs::path path = dir_ / "missing" / "out.mp4";
  auto writer = VideoWriter::create(path, 16, 16, 30, 80);
  ASSERT_FALSE(writer);
  EXPECT_EQ(to_string(writer.error()),
            "cannot create \"" + path.string() + "\": No such file or directory (os error 2)");
}

TEST_F(VideoWriterTest, APathWithANulByteIsRefusedInsteadOfCutShort) {
  // The NUL is added as a counted string, because a literal containing it would end there when
  // turned into a string.
  const fs::path path = (dir_ / "a").string() + std::string(1, '\0') + "b.mp4";
  auto writer = VideoWriter::create(path, 16, 16, 30, 80);
  ASSERT_FALSE(writer);
  EXPECT_EQ(to_string(writer.error()),
            "cannot create \"" + (dir_ / "a").string() + "\\0b.mp4\": Invalid argument (os error 22)");
  // A system call given the path as a C string would stop at the NUL and create a file named "a".
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(VideoWriterTest, AWriterReleasedUnfinishedWarnsAndPutsNothingAtThePath) {
  const fs::path path = dir_ / "dropped.mp4";
  // A known file of three bytes stands at the path, to show below that the release leaves its
  // content unchanged.
  testing::write_file(path, Bytes(3, 3));
  korvex_base::log::testing::Capture capture("warn");
  {
    auto writer = VideoWriter::create(path, 16, 16, 30, 80);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->push(Bytes(16 * 16 * 3, 50), 16, 16, 3));
  }
  const auto records = capture.records();
  // Exactly one warning, in contrast to the threaded writer's test, as no background thread is at
  // work here.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, korvex_base::log::Level::Warn);
  EXPECT_NE(records[0].message.find(path.string()), std::string::npos) << records[0].message;
  EXPECT_EQ(testing::read_file(path), Bytes(3, 3));
  // The old file is the single entry, so the unfinished recording has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(VideoWriterTest, AnOlderWriterOfThePathIsNotFlushedAndPutsNothingThere) {
  const fs::path path = dir_ / "twice.mp4";
  auto older = VideoWriter::create(path, 16, 16, 30, 80);
  // Both writers are open on the same path at once, and the order of creation decides which is the
  // older.
  auto newer = VideoWriter::create(path, 16, 16, 30, 80);
  ASSERT_TRUE(older && newer);
  for (int t = 0; t < 3; ++t) ASSERT_TRUE(older->push(moving_frame(16, 16, 3, t), 16, 16, 3));
  ASSERT_TRUE(newer->push(moving_frame(16, 16, 3, 9), 16, 16, 3));
  auto newer_stats = std::move(*newer).finish();
  ASSERT_TRUE(newer_stats) << to_string(newer_stats.error());
  // Finishing last does not win the path back: the older writer gets the superseded error though
  // it has three good frames.
  auto older_stats = std::move(*older).finish();
  ASSERT_FALSE(older_stats);
  EXPECT_EQ(older_stats.error(), Error::superseded(path));
  ASSERT_TRUE(testing::have_ffprobe());
  // One frame is the newer recording; three would be the older.
  EXPECT_EQ(testing::ffprobe_frame_count(path), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(VideoWriterTest, AFinishedWriterLogsNothing) {
  // Outlives the writer, so a warning from its destructor after a good finish would be caught too.
  korvex_base::log::testing::Capture capture("warn");
  {
    auto writer = VideoWriter::create(dir_ / "quiet.mp4", 16, 16, 30, 80);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->push(Bytes(16 * 16 * 3, 50), 16, 16, 3));
    ASSERT_TRUE(std::move(*writer).finish());
  }
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace korvex_viewer::record
