// A network namespace of the test's own, with its loopback up: peers can
// sit where a program looks by default (port 53 of a loopback address) and
// a program run inside sees a resolv.conf of the test's own. Needs root.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace e2e {

class PrivateNetwork {
 public:
  // The namespace, or nullptr and why it could not be made (not root, no
  // namespaces in this kernel or container).
  static std::pair<std::unique_ptr<PrivateNetwork>, std::string> Make();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Runs `f` on a thread inside the namespace and waits for it: the
  // sockets it opens, and the threads it starts, live there.
  void Inside(const std::function<void()>& f) const;

  // For a child between fork and exec (ProcessOptions::in_child): joins the
  // namespace and, in a mount namespace of its own, puts the file
  // `resolv_conf` over /etc/resolv.conf. System calls only.
  bool Enter(const char* resolv_conf) const;

 private:
  explicit PrivateNetwork(int fd) : fd_(fd) {}
  const int fd_;  // the namespace, kept alive by this descriptor
};

}  // namespace e2e
