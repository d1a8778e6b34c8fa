#include "base/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace base {
namespace {

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(UUIDTest, FormatVersionAndVariant) {
  // Many draws, so a wrong bit mask or a digit out of range shows up.
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE(IsLowerHex(id[j])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(UUIDTest, ValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewUUIDv4());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUIDTest, RandomBitsCoverEveryDigit) {
  // A source stuck at zeros or with a narrow range would leave digits out of
  // the positions that carry random bits.
  std::set<char> first_digits;
  for (int i = 0; i < 500; ++i) first_digits.insert(NewUUIDv4()[0]);
  EXPECT_EQ(first_digits.size(), 16u);
}

TEST(UUIDTest, ForkedChildNeverRepeatsItsParent) {
  NewUUIDv4();  // leaves unused random bytes batched in this process
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = NewUUIDv4();
    const ssize_t n = write(fds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent = NewUUIDv4();
  char buf[64];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, 36), parent);
}

}  // namespace
}  // namespace base
