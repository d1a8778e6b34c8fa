/*
 * Makes a network namespace on a short-lived thread and keeps it through a descriptor. Inside and
 * Enter both join it with setns, one on a temporary thread, the other in the calling process
 * itself.
 */
#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e {
namespace {

// Brings the calling thread's loopback interface up.
bool LoopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that setting IFF_UP keeps the others.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

}  // namespace

std::pair<std::unique_ptr<PrivateNetwork>, std::string> PrivateNetwork::Make() {
  if (geteuid() != 0) return {nullptr, "needs root to make a network namespace"};
  int fd = -1;
  std::string why;
  // Namespaces belong to threads: this one leaves the process's network,
  // and the descriptor keeps the new one alive after it ends.
  std::thread maker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    if (!LoopbackUp()) {
      why = "cannot bring up loopback in the network namespace";
      return;
    }
    // thread-self, not self: the latter names the main thread, which is still in the old network.
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) why = "cannot hold the network namespace";
  });
  maker.join();
  if (fd < 0) return {nullptr, why};
  return {std::unique_ptr<PrivateNetwork>(new PrivateNetwork(fd)), ""};
}

PrivateNetwork::~PrivateNetwork() {
  close(fd_);
}

void PrivateNetwork::Inside(const std::function<void()>& f) const {
  std::thread inside([&] {
    // A separate thread, so the caller never changes network; f runs only if the join worked.
    if (setns(fd_, CLONE_NEWNET) == 0) f();
  });
  inside.join();
}

bool PrivateNetwork::Enter(const char* resolv_conf) const {
  // The mount namespace and the private remount come before the bind, or the new resolv.conf would
  // show outside this process.
  return setns(fd_, CLONE_NEWNET) == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace e2e
