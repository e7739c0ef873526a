#include "korvex_viewer/record/internal/buffered_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "../recording_checks.hpp"
#include "korvex_viewer/record/internal/unfinished_file.hpp"

namespace korvex_viewer::record {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using BufferedFileTest = testing::RecordingDirTest;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(BufferedFileTest, TheRecordingIsWrittenBesideThePathAndPutThereWhole) {
  const fs::path path = dir_ / "run.mp4";
  testing::write_file(path, Bytes(5, 9));
  auto file = BufferedFile::create(path);
  ASSERT_TRUE(file) << to_string(file.error());
  const std::string unfinished = file->unfinished_path().filename().string();
  EXPECT_EQ(unfinished, ".run.mp4.korvex-recording-" + std::to_string(::getpid()) +
                            unfinished.substr(unfinished.rfind('-')));
  EXPECT_EQ(file->unfinished_path().parent_path(), dir_);
  ASSERT_TRUE(file->write(Bytes(20000, 1)));
  ASSERT_TRUE(file->write_at(0, Bytes(2, 3)));
  // What stood at the path stays until the recording replaces it.
  EXPECT_EQ(testing::read_file(path), Bytes(5, 9));
  ASSERT_TRUE(file->put_at_path());
  Bytes expected(20000, 1);
  expected[0] = expected[1] = 3;
  EXPECT_EQ(testing::read_file(path), expected);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"run.mp4"});
}

TEST_F(BufferedFileTest, ADiscardedRecordingLeavesThePathAsItWasAndNothingBeside) {
  for (const bool stood : {false, true}) {
    SCOPED_TRACE(stood ? "a file stood there" : "nothing there");
    const fs::path path = dir_ / "run.mp4";
    fs::remove(path);
    if (stood) testing::write_file(path, Bytes(5, 9));
    {
      auto file = BufferedFile::create(path);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->write(Bytes(100, 1)));
      if (stood) file->discard();  // else by the destructor
    }
    EXPECT_EQ(fs::exists(path), stood);
    if (stood) {
      EXPECT_EQ(testing::read_file(path), Bytes(5, 9));
    }
    EXPECT_EQ(names_in(dir_).size(), stood ? 1u : 0u);
  }
}

TEST_F(BufferedFileTest, TheWriterCreatedLastHasThePathUntilItEndsWithoutARecording) {
  struct Case {
    const char* name;
    bool newer_puts;     // the newer writer puts its recording there, else it is discarded
    bool newer_first;    // the newer writer ends before the older one puts
    bool older_kept;
  };
  const Case cases[] = {
      {"newer put first", true, true, false},
      {"newer still open", true, false, false},
      {"newer discarded first", false, true, true},
      {"newer still open, discarded later", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "run.mp4";
    fs::remove(path);
    std::optional<BufferedFile> older(*BufferedFile::create(path));
    std::optional<BufferedFile> newer(*BufferedFile::create(dir_ / "." / "run.mp4"));  // the same path
    ASSERT_TRUE(older->write(Bytes(10, 1)));
    ASSERT_TRUE(newer->write(Bytes(20, 2)));
    auto end_newer = [&] {
      if (c.newer_puts) {
        ASSERT_TRUE(newer->put_at_path());
      } else {
        newer->discard();
      }
    };
    if (c.newer_first) end_newer();
    EXPECT_EQ(older->superseded(), !c.older_kept);
    auto put = older->put_at_path();
    EXPECT_EQ(bool(put), c.older_kept);
    if (!put) {
      EXPECT_EQ(to_string(put.error()),
                "a newer recording at \"" + path.string() + "\" took its place: this recording was dropped");
    }
    if (!c.newer_first) end_newer();
    if (c.older_kept) {
      EXPECT_EQ(testing::read_file(path), Bytes(10, 1));
    } else if (c.newer_puts) {
      EXPECT_EQ(testing::read_file(path), Bytes(20, 2));
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(names_in(dir_).size(), fs::exists(path) ? 1u : 0u);
  }
}

TEST_F(BufferedFileTest, ARelativePathAndTheFolderAreFixedAtCreation) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "a");
  auto file = BufferedFile::create("rel.mp4");
  fs::current_path(dir_ / "b");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(Bytes(3, 4)));
  // The folder itself moves too: the recording follows it.
  fs::rename(dir_ / "a", dir_ / "moved");
  auto put = file->put_at_path();
  fs::current_path(before);
  ASSERT_TRUE(put) << to_string(put.error());
  EXPECT_EQ(testing::read_file(dir_ / "moved" / "rel.mp4"), Bytes(3, 4));
  EXPECT_EQ(names_in(dir_ / "moved"), std::set<std::string>{"rel.mp4"});
  EXPECT_TRUE(fs::is_empty(dir_ / "b"));
}

TEST_F(BufferedFileTest, ThroughASymlinkTheFileItNamesIsReplacedAndTheLinkStays) {
  fs::create_directory(dir_ / "links");
  const fs::path link = dir_ / "links" / "latest.bin";
  fs::create_symlink("../target.bin", link);
  auto file = BufferedFile::create(link);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->unfinished_path().parent_path(), dir_ / "links" / "..");
  EXPECT_FALSE(fs::exists(dir_ / "target.bin"));  // nothing until the recording is complete
  ASSERT_TRUE(file->write(Bytes(7, 7)));
  ASSERT_TRUE(file->put_at_path());
  EXPECT_EQ(testing::read_file(dir_ / "target.bin"), Bytes(7, 7));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../target.bin");
}

TEST_F(BufferedFileTest, WhatCannotBeRecordedToIsRefusedAtOnce) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink("b", dir_ / "a");
  fs::create_symlink("a", dir_ / "b");
  const std::string os2 = "No such file or directory (os error 2)";
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {fifo, "cannot create \"" + fifo.string() + "\": not a regular file"},  // would wait for a reader
      {"/dev/null", "cannot create \"/dev/null\": not a regular file"},
      {dir_ / "folder", "cannot create \"" + (dir_ / "folder").string() + "\": Is a directory (os error 21)"},
      {dir_ / "missing" / "a.mp4", "cannot create \"" + (dir_ / "missing" / "a.mp4").string() + "\": " + os2},
      {dir_ / "a", "cannot create \"" + (dir_ / "a").string() + "\": Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto file = BufferedFile::create(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(to_string(file.error()), c.text);
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a", "b", "folder", "pipe"}));
}

// A process that made an unfinished file and was killed before it ended.
void leave_unfinished(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto file = BufferedFile::create(path);
    if (!file || !file->write(Bytes(100, 1)) || !file->flush()) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(BufferedFileTest, TheUnfinishedFileOfAKilledProcessIsTakenAwayByTheNextWriterOfTheFolder) {
  leave_unfinished(dir_ / "killed.mp4");
  ASSERT_EQ(names_in(dir_).size(), 1u);
  const std::string left = *names_in(dir_).begin();
  ASSERT_TRUE(unfinished_owner(left));
  // Look-alikes that are not files a writer left: a link and a name not quite ours.
  fs::create_symlink("elsewhere", dir_ / ".x.mp4.korvex-recording-999999999-1.tmp");
  testing::write_file(dir_ / ".x.mp4.korvex-recording-999999999-1.tmp.bak", Bytes(1, 1));
  testing::write_file(dir_ / "x.mp4.korvex-recording-999999999-1.tmp", Bytes(1, 1));
  // One a live process holds, whose id looks gone: only its lock tells.
  auto live = BufferedFile::create(dir_ / "live.mp4");
  ASSERT_TRUE(live);
  const std::string live_name = live->unfinished_path().filename().string();
  const std::string foreign = ".live.mp4.korvex-recording-999999999-7.tmp";
  ASSERT_EQ(::link(live->unfinished_path().c_str(), (dir_ / foreign).c_str()), 0);
  auto next = BufferedFile::create(dir_ / "next.mp4");
  ASSERT_TRUE(next);
  const std::set<std::string> names = names_in(dir_);
  EXPECT_EQ(names.count(left), 0u);
  EXPECT_EQ(names.count(".x.mp4.korvex-recording-999999999-1.tmp"), 1u);
  EXPECT_EQ(names.count(".x.mp4.korvex-recording-999999999-1.tmp.bak"), 1u);
  EXPECT_EQ(names.count("x.mp4.korvex-recording-999999999-1.tmp"), 1u);
  EXPECT_EQ(names.count(live_name), 1u);
  EXPECT_EQ(names.count(foreign), 1u);
}

TEST(UnfinishedFile, NamesAreRecognisedAndFitTheFileSystem) {
  EXPECT_EQ(unfinished_name("run.mp4", 42, 3), ".run.mp4.korvex-recording-42-3.tmp");
  EXPECT_EQ(unfinished_owner(".run.mp4.korvex-recording-42-3.tmp"), 42);
  EXPECT_EQ(unfinished_owner(".a.korvex-recording-x.korvex-recording-7-0.tmp"), 7);
  for (const char* other : {"run.mp4", ".run.mp4.korvex-recording-42-3.tmp~", "run.mp4.korvex-recording-42-3.tmp",
                            ".run.mp4.korvex-recording--3.tmp", ".run.mp4.korvex-recording-42.tmp",
                            ".run.mp4.korvex-recording-0-3.tmp", ".run.mp4.korvex-recording-4a-3.tmp"}) {
    EXPECT_FALSE(unfinished_owner(other)) << other;
  }
  const std::string longest(255, 'n');
  const std::string name = unfinished_name(longest, 4194304, 18446744073709551615u);
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(unfinished_owner(name), 4194304);
}

}  // namespace
}  // namespace korvex_viewer::record
