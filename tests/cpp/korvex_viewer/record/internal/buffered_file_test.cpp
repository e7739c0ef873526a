#include "korvex_viewer/record/internal/buffered_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "../recording_checks.hpp"

namespace korvex_viewer::record {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using BufferedFileTest = testing::RecordingDirTest;

TEST_F(BufferedFileTest, OnlyTheLastWriterHoldingAFileTakesItAwayAndOnlyWhileItIsEmpty) {
  struct Case {
    const char* name;
    bool second_writes;  // the second writer puts bytes into the shared file
    bool first_ends_first;
    bool removed;
  };
  const Case cases[] = {
      {"both empty, first ends first", false, true, true},
      {"both empty, second ends first", false, false, true},
      {"second wrote, first ends first", true, true, false},
      {"second wrote, second ends first", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "shared.bin";
    fs::remove(path);
    std::optional<BufferedFile> first(*BufferedFile::create(path));
    std::optional<BufferedFile> second(*BufferedFile::create(path));
    EXPECT_TRUE(first->created());
    EXPECT_TRUE(second->created());  // it holds the file the first made
    if (c.second_writes) {
      ASSERT_TRUE(second->write(Bytes(10, 1)));
      ASSERT_TRUE(second->close());
    }
    auto end = [&](std::optional<BufferedFile>& writer, bool wrote) {
      if (!wrote) writer->close_and_remove_created();
      writer.reset();
    };
    if (c.first_ends_first) {
      EXPECT_FALSE(first->close_and_remove_created());
      end(second, c.second_writes);
    } else {
      end(second, c.second_writes);
      EXPECT_EQ(first->close_and_remove_created(), c.removed);
    }
    EXPECT_EQ(fs::exists(path), !c.removed);
    if (!c.removed) EXPECT_EQ(testing::read_file(path), Bytes(10, 1));
  }
}

TEST_F(BufferedFileTest, AFileWrittenIntoByAnotherIsNotTakenAway) {
  const fs::path path = dir_ / "written.bin";
  auto file = BufferedFile::create(path);
  ASSERT_TRUE(file);
  testing::write_file(path, Bytes(1000, 7));  // truncates and writes the same file
  EXPECT_FALSE(file->close_and_remove_created());
  EXPECT_EQ(fs::file_size(path), 1000u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // nothing left aside
}

TEST_F(BufferedFileTest, ThroughADanglingSymlinkTheTargetIsCreatedAndTakenAwayAgain) {
  fs::create_directory(dir_ / "links");
  const fs::path link = dir_ / "links" / "latest.bin";
  fs::create_symlink("../target.bin", link);
  auto file = BufferedFile::create(link);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->created());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "target.bin"));
  EXPECT_TRUE(file->close_and_remove_created());
  EXPECT_FALSE(fs::exists(dir_ / "target.bin"));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(BufferedFileTest, APathThatIsNotARegularFileIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto file = BufferedFile::create(fifo);  // would wait for a reader if opened blocking
  ASSERT_FALSE(file);
  EXPECT_EQ(to_string(file.error()), "cannot create \"" + fifo.string() + "\": not a regular file");
  auto device = BufferedFile::create("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(to_string(device.error()), "cannot create \"/dev/null\": not a regular file");
}

TEST_F(BufferedFileTest, ASymlinkLoopIsRefused) {
  fs::create_symlink("b", dir_ / "a");
  fs::create_symlink("a", dir_ / "b");
  auto file = BufferedFile::create(dir_ / "a");
  ASSERT_FALSE(file);
  EXPECT_EQ(to_string(file.error()),
            "cannot create \"" + (dir_ / "a").string() + "\": Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace korvex_viewer::record
