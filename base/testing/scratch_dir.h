// A private directory for the files of one test, made under the test
// framework's temporary directory (mode 0700) and removed, with what the
// test left in it, at the end.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace base::testutil {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "scratch.XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  // Entries one level deep: files, links, FIFOs and empty directories.
  ~ScratchDir() {
    if (dir_.empty()) return;
    for (const std::string& name : Names()) {
      if (rmdir(Path(name).c_str()) != 0) unlink(Path(name).c_str());
    }
    rmdir(dir_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // False when the directory could not be made.
  bool ok() const { return !dir_.empty(); }
  const std::string& path() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Writes `bytes` to the file `name`, gives it exactly `mode` and returns
  // its path.
  std::string Write(std::string_view name, std::string_view bytes, mode_t mode = 0600) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), mode);
    return path;
  }

  // The names in the directory, in no order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }

 private:
  std::string dir_;
};

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace base::testutil
