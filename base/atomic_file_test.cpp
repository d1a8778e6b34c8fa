/*
 * Runs the atomic write against real files in a scratch directory and checks three things: the
 * contents at the path, what kind of file stands there, and the full list of names in the
 * directory. That list is what shows that no temporary file stays behind, after success and after
 * refusal alike.
 */
#include "base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

using testutil::FileContents;

// A private directory for each test.
class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::vector<std::string> Names() const { return dir_.Names(); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  testutil::ScratchDir dir_;
};

TEST_F(WriteFileAtomicallyTest, WritesNewAndReplacesRegularFilesLeavingNothingElse) {
  // The umask belongs to the whole process, so it is pinned here for the mode checks and put back
  // before the test ends.
  const mode_t old_umask = umask(022);
  ASSERT_FALSE(WriteFileAtomically(Path("addr"), "127.0.0.1:1\n"));
  EXPECT_EQ(FileContents(Path("addr")), "127.0.0.1:1\n");
  ASSERT_FALSE(WriteFileAtomically(Path("addr"), "[::1]:2\n"));
  EXPECT_EQ(FileContents(Path("addr")), "[::1]:2\n");
  struct stat st {};
  ASSERT_EQ(stat(Path("addr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The umask narrows the mode, as for any file the program makes.
  umask(077);
  ASSERT_FALSE(WriteFileAtomically(Path("private"), "x"));
  ASSERT_EQ(stat(Path("private").c_str(), &st), 0);
  // 0644 less a umask of 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  umask(old_umask);
  EXPECT_THAT(Names(), UnorderedElementsAreArray({"addr", "private"}));
}

TEST_F(WriteFileAtomicallyTest, RefusesWhatIsNoRegularFileAndLeavesItAlone) {
  // A file someone wants overwritten, reachable through planted links.
  dir_.Write("precious", "keep me");
  ASSERT_EQ(symlink(Path("precious").c_str(), Path("link").c_str()), 0);
  // A stat would follow this link and report that nothing exists; lstat sees the link itself, so
  // the write is refused rather than taken for a new file.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  // Opening a FIFO for writing can block until a reader comes, so the refusal has to happen before
  // the path is opened.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  for (const char* name : {"link", "dangling", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    const Error err = WriteFileAtomically(Path(name), "127.0.0.1:1\n");
    EXPECT_EQ(err.Message(), "write " + Path(name) + ": exists and is not a regular file");
  }
  struct stat st {};
  ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(FileContents(Path("precious")), "keep me");
  EXPECT_THAT(Names(), UnorderedElementsAreArray({"precious", "link", "dangling", "fifo", "dir"}));
}

TEST_F(WriteFileAtomicallyTest, AFileBesideItIsNeverFollowedOrTruncated) {
  // The temporary names of old (PATH.tmp) and a link in its place.
  dir_.Write("precious", "keep me");
  // The temporary name carries random digits between addr and .tmp, so this link is neither used
  // nor removed.
  ASSERT_EQ(symlink(Path("precious").c_str(), Path("addr.tmp").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomically(Path("addr"), "127.0.0.1:1\n"));
  EXPECT_EQ(FileContents(Path("addr")), "127.0.0.1:1\n");
  EXPECT_EQ(FileContents(Path("precious")), "keep me");
  EXPECT_THAT(Names(), UnorderedElementsAreArray({"precious", "addr.tmp", "addr"}));
}

TEST_F(WriteFileAtomicallyTest, AnUnwritableDirectoryIsAnErrorThatNamesThePath) {
  // The missing directory makes lstat report ENOENT, which passes for a new file; the failure
  // comes from opening the temporary file, yet the message names the path the caller gave.
  const Error err = WriteFileAtomically(Path("missing/addr"), "x");
  EXPECT_EQ(err.Message(), "write " + Path("missing/addr") + ": no such file or directory");
}

}  // namespace
}  // namespace base
