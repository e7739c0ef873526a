#include "korvex_viewer/record/internal/buffered_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "../recording_checks.hpp"
#include "korvex_viewer/record/internal/unfinished_file.hpp"
#include "korvex_viewer/record/mp4_boxes.hpp"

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

// A complete recording's head: the ftyp box and an mdat whose size is written.
Bytes complete_head() {
  Bytes head = ftyp_box();
  const Bytes mdat = mdat_header();
  head.insert(head.end(), mdat.begin(), mdat.end());
  head[kMdatSizeOffset + 7] = 16;
  return head;
}

// A process that holds the lock of `path` (an unfinished file of its own)
// until it is killed.
pid_t hold_locked(const fs::path& path) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return child;
}

void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(BufferedFileTest, ALeftoverIsToldByItsLockNotByTheProcessIdInItsName) {
  // Ids that a living process has: this one's (a container's main process
  // is process 1 again in the next run), init's, and one that looks gone.
  const std::string own = ".a.mp4.korvex-recording-" + std::to_string(::getpid()) + "-900.tmp";
  const std::string init = ".b.mp4.korvex-recording-1-0.tmp";
  const std::string gone = ".c.mp4.korvex-recording-999999999-0.tmp";
  for (const auto& name : {own, init, gone}) testing::write_file(dir_ / name, Bytes(100, 1));
  // Locked by a living process, whichever id its name carries.
  const std::string locked = ".d.mp4.korvex-recording-999999998-0.tmp";
  const pid_t holder = hold_locked(dir_ / locked);
  auto next = BufferedFile::create(dir_ / "next.mp4");
  ASSERT_TRUE(next);
  const std::string next_name = next->unfinished_path().filename().string();
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{locked, next_name}));
  // Once that process is gone, so is its file.
  end_process(holder);
  auto after = BufferedFile::create(dir_ / "after.mp4");
  ASSERT_TRUE(after);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{next_name, after->unfinished_path().filename().string()}));
}

TEST_F(BufferedFileTest, TheCleanUpOpensNothingButARegularFile) {
  // A process blocked opening a FIFO for writing would be let go by any
  // opening for reading, and die of SIGPIPE at its first write.
  const fs::path fifo = dir_ / ".x.mp4.korvex-recording-999999999-2.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ::_exit(fd < 0 ? 1 : 0);
  }
  std::set<std::string> others{fifo.filename().string()};
  if (::geteuid() == 0) {
    const std::string device = ".y.mp4.korvex-recording-999999999-3.tmp";
    ASSERT_EQ(::mknod((dir_ / device).c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // as /dev/null
    others.insert(device);
  }
  ::usleep(100 * 1000);  // the writer is blocked in open() by now, or soon
  auto next = BufferedFile::create(dir_ / "next.mp4");
  ASSERT_TRUE(next);
  ::usleep(500 * 1000);
  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
  others.insert(next->unfinished_path().filename().string());
  EXPECT_EQ(names_in(dir_), others);
  // Let the writer go.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::close(reader);
}

TEST_F(BufferedFileTest, ACompleteRecordingIsNeverTakenAway) {
  const std::string complete = ".a.mp4.korvex-recording-999999999-0.tmp";
  const std::string incomplete = ".b.mp4.korvex-recording-999999999-0.tmp";
  Bytes head = complete_head();
  testing::write_file(dir_ / complete, head);
  head[kMdatSizeOffset + 7] = 0;  // the size not yet written: killed while recording
  testing::write_file(dir_ / incomplete, head);
  auto next = BufferedFile::create(dir_ / "next.mp4");
  ASSERT_TRUE(next);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{complete, next->unfinished_path().filename().string()}));
  EXPECT_EQ(testing::read_file(dir_ / complete), complete_head());
}

TEST_F(BufferedFileTest, ARecordingThePathRefusesIsKeptWhereTheErrorSays) {
  const fs::path path = dir_ / "run.mp4";
  auto file = BufferedFile::create(path);
  ASSERT_TRUE(file);
  const fs::path unfinished = file->unfinished_path();
  Bytes recording = complete_head();
  recording.resize(5000, 7);
  ASSERT_TRUE(file->write(recording));
  // A folder (not empty) put at the path meanwhile: no rename replaces it,
  // whoever the process is.
  fs::create_directories(path / "inside");
  auto put = file->put_at_path();
  ASSERT_FALSE(put);
  EXPECT_EQ(to_string(put.error()), "cannot put the recording at \"" + path.string() +
                                        "\": Is a directory (os error 21); the complete recording is kept at \"" +
                                        unfinished.string() + "\"");
  EXPECT_EQ(testing::read_file(unfinished), recording);
  // Nor does a later writer of the folder take it away, in this process or another.
  auto next = BufferedFile::create(dir_ / "next.mp4");
  ASSERT_TRUE(next);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(BufferedFile::create(dir_ / "child.mp4") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(unfinished), recording);
}

TEST_F(BufferedFileTest, ARecordingKeepsThePermissionsAndOwnerOfTheFileItReplaces) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    bool given_away;  // owned by another user and group (as root only)
  };
  const Case cases[] = {{0600, false}, {0640, false}, {0604, false}, {0664, false}, {0640, true}, {0600, true}};
  const fs::path path = dir_ / "run.mp4";
  for (const Case& c : cases) {
    if (c.given_away && !root) continue;
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << (c.given_away ? " given away" : ""));
    testing::write_file(path, Bytes(5, 9));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.given_away) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto file = BufferedFile::create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(Bytes(20, 2)));
    ASSERT_TRUE(file->put_at_path());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(testing::read_file(path), Bytes(20, 2));
  }
  // Where nothing stood, the file is made as any new file is.
  fs::remove(path);
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  auto file = BufferedFile::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(Bytes(20, 2)));
  ASSERT_TRUE(file->put_at_path());
  struct stat made {};
  ASSERT_EQ(::stat(path.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0666 & ~umask_now);
}

TEST_F(BufferedFileTest, InABigFolderEveryLeftoverIsStillTakenAway) {
  // Many more entries than a writer's creation looks at itself.
  for (std::size_t i = 0; i < 3 * kSweepHere; ++i) {
    testing::write_file(dir_ / ("episode-" + std::to_string(i) + ".mp4"), {});
  }
  auto leave = [&](const std::string& name) {
    testing::write_file(dir_ / unfinished_name(name, 999999999, 0), Bytes(100, 1));
  };
  for (int i = 0; i < 20; ++i) leave("killed-" + std::to_string(i) + ".mp4");
  auto count_left = [&] {
    std::size_t left = 0;
    for (const auto& name : names_in(dir_)) left += unfinished_owner(name).has_value();
    return left;
  };
  ASSERT_EQ(count_left(), 20u);
  auto first = BufferedFile::create(dir_ / "first.mp4");
  ASSERT_TRUE(first);
  // One more left while the folder may still be swept for the first writer:
  // the second writer's creation has it looked at after that.
  leave("killed-late.mp4");
  auto second = BufferedFile::create(dir_ / "second.mp4");
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_for_sweeps(120000));
  EXPECT_EQ(count_left(), 2u);  // the two writers' own
  EXPECT_TRUE(fs::exists(first->unfinished_path()));
  EXPECT_TRUE(fs::exists(second->unfinished_path()));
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
