// Test support for recordings: a fresh folder per test, an MP4 file read back
// box by box (the containers the recorder writes, including the sample
// entry's children), and ffprobe and ffmpeg run on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvex_viewer::record::testing {

using Bytes = std::vector<std::uint8_t>;

// A folder of its own for each test, removed afterwards.
class RecordingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvex_viewer_record_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) | (std::uint32_t{b.at(at + 2)} << 8) |
         std::uint32_t{b.at(at + 3)};
}

inline std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

inline std::uint64_t be64(const Bytes& b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

struct Box {
  std::size_t offset = 0;  // of the box header
  std::uint64_t size = 0;  // the whole box
  std::size_t body = 0;    // offset of the content after the (large) header
};

// Boxes by path ("moov/trak/mdia/mdhd"); a path seen twice keeps the first.
using BoxMap = std::map<std::string, Box>;

inline void walk_boxes(const Bytes& b, std::size_t begin, std::size_t end, const std::string& prefix, BoxMap& out) {
  std::size_t at = begin;
  while (at + 8 <= end) {
    std::uint64_t size = be32(b, at);
    const std::string type(b.begin() + static_cast<std::ptrdiff_t>(at) + 4, b.begin() + static_cast<std::ptrdiff_t>(at) + 8);
    std::size_t body = at + 8;
    if (size == 1) {
      size = be64(b, at + 8);
      body = at + 16;
    }
    if (size == 0) size = end - at;  // 0: the box runs to the end of the file (an unfinished mdat)
    ASSERT_GE(size, body - at) << "box " << type << " at " << at;
    ASSERT_LE(at + size, end) << "box " << type << " at " << at << " runs past its parent";
    const std::string path = prefix.empty() ? type : prefix + "/" + type;
    out.emplace(path, Box{at, size, body});
    const std::size_t box_end = at + static_cast<std::size_t>(size);
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "dinf" || type == "stbl") {
      walk_boxes(b, body, box_end, path, out);
    } else if (type == "dref" || type == "stsd") {
      walk_boxes(b, body + 8, box_end, path, out);  // version, flags, entry count
    } else if (type == "av01") {
      walk_boxes(b, body + 78, box_end, path, out);  // visual sample entry fields
    }
    at = box_end;
  }
}

inline BoxMap walk_file(const Bytes& b) {
  BoxMap boxes;
  walk_boxes(b, 0, b.size(), "", boxes);
  return boxes;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command with stderr folded into the output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, n);
  result.status = ::pclose(pipe);
  return result;
}

inline std::string shell_quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// scripts/install-deps.sh installs ffmpeg (and with it ffprobe).
inline bool have_ffprobe() { return run_command("command -v ffprobe && command -v ffmpeg").status == 0; }

// The frames ffprobe decodes in the file's video stream; -1 when it fails.
inline int ffprobe_frame_count(const std::filesystem::path& path) {
  const CommandResult probe = run_command(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
      shell_quoted(path));
  if (probe.status != 0) return -1;
  try {
    return std::stoi(probe.output);
  } catch (...) {
    return -1;
  }
}

}  // namespace korvex_viewer::record::testing
