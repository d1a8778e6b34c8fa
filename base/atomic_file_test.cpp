#include "base/atomic_file.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A private directory, removed with whatever is left in it.
class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "atomic.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& name : Names()) {
      const std::string path = dir_ + "/" + name;
      if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    }
    rmdir(dir_.c_str());
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(WriteFileAtomicallyTest, WritesNewAndReplacesRegularFilesLeavingNothingElse) {
  const mode_t old_umask = umask(022);
  ASSERT_FALSE(WriteFileAtomically(Path("addr"), "127.0.0.1:1\n"));
  EXPECT_EQ(Contents(Path("addr")), "127.0.0.1:1\n");
  ASSERT_FALSE(WriteFileAtomically(Path("addr"), "[::1]:2\n"));
  EXPECT_EQ(Contents(Path("addr")), "[::1]:2\n");
  struct stat st {};
  ASSERT_EQ(stat(Path("addr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The umask narrows the mode, as for any file the program makes.
  umask(077);
  ASSERT_FALSE(WriteFileAtomically(Path("private"), "x"));
  ASSERT_EQ(stat(Path("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  umask(old_umask);
  EXPECT_THAT(Names(), UnorderedElementsAreArray({"addr", "private"}));
}

TEST_F(WriteFileAtomicallyTest, RefusesWhatIsNoRegularFileAndLeavesItAlone) {
  // A file someone wants overwritten, reachable through planted links.
  std::ofstream(Path("precious")) << "keep me";
  ASSERT_EQ(symlink(Path("precious").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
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
  EXPECT_EQ(Contents(Path("precious")), "keep me");
  EXPECT_THAT(Names(), UnorderedElementsAreArray({"precious", "link", "dangling", "fifo", "dir"}));
}

TEST_F(WriteFileAtomicallyTest, AFileBesideItIsNeverFollowedOrTruncated) {
  // The temporary names of old (PATH.tmp) and a link in its place.
  std::ofstream(Path("precious")) << "keep me";
  ASSERT_EQ(symlink(Path("precious").c_str(), Path("addr.tmp").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomically(Path("addr"), "127.0.0.1:1\n"));
  EXPECT_EQ(Contents(Path("addr")), "127.0.0.1:1\n");
  EXPECT_EQ(Contents(Path("precious")), "keep me");
  EXPECT_THAT(Names(), UnorderedElementsAreArray({"precious", "addr.tmp", "addr"}));
}

TEST_F(WriteFileAtomicallyTest, AnUnwritableDirectoryIsAnErrorThatNamesThePath) {
  const Error err = WriteFileAtomically(Path("missing/addr"), "x");
  EXPECT_EQ(err.Message(), "write " + Path("missing/addr") + ": no such file or directory");
}

}  // namespace
}  // namespace base
