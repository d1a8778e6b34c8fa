/*
 * Runs a loopback server for tests, with one accepting thread and one more thread per connection,
 * and supplies the handlers that decide how it behaves. The set of open descriptors, shared under
 * the lock, lets the destructor wake handlers blocked in a read. Two helpers give tests an unused
 * address and a descriptor count.
 */
#include "tool/speedup_node/test_peer.h"

#include <dirent.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace speedup_node::testing {

std::unique_ptr<TestPeer> TestPeer::Start(Handler handler) {
  auto [listener, err] = base::TcpListener::Listen("127.0.0.1:0");
  if (err) {
    std::fputs(("test peer cannot listen: " + err.Message() + "\n").c_str(), stderr);
    std::abort();
  }
  std::unique_ptr<TestPeer> peer(new TestPeer(std::move(handler), std::move(listener)));
  // Started only once the object is fully built, since the loop uses its members from the first
  // moment.
  peer->acceptor_ = std::thread([p = peer.get()] { p->AcceptLoop(); });
  return peer;
}

// Members are initialised in the order they are declared, so addr_ reads the listener_ member,
// already filled, and not the parameter that was moved from.
TestPeer::TestPeer(Handler handler, std::unique_ptr<base::TcpListener> listener)
    : handler_(std::move(handler)),
      listener_(std::move(listener)),
      addr_(listener_->Addr().String()) {}

TestPeer::~TestPeer() {
  stopping_ = true;
  ::shutdown(listener_->fd(), SHUT_RDWR);
  // The acceptor is joined before the workers: after that no thread adds to fds_ or workers_, so
  // the shutdown below reaches every handler still running and the last loop can walk workers_
  // without the lock.
  acceptor_.join();
  listener_->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
}

void TestPeer::AcceptLoop() {
  while (!stopping_) {
    // The short deadline makes the loop look at stopping_ again about every 100 ms even when
    // nobody connects; a timeout comes back as an error and is skipped.
    auto [conn, err] = listener_->Accept(base::Now() + std::chrono::milliseconds(100));
    if (err || stopping_) continue;
    ++accepted_;
    ++active_;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.insert(conn->fd());
    workers_.emplace_back([this, c = std::move(conn)]() mutable {
      handler_(*c);
      {
        std::lock_guard<std::mutex> inner(mu_);
        // Taken out of the set while the descriptor is still open. Once closed, its number may be
        // reused, and the destructor could then shut down an unrelated connection.
        fds_.erase(c->fd());
      }
      c.reset();
      --active_;
    });
  }
}

void EchoAfterEof(base::TcpConn& conn) {
  conn.SetDeadline(base::Now() + std::chrono::seconds(20));
  std::string data;
  if (base::ReadAll(conn, data).err) return;
  base::WriteString(conn, "echo:" + data);
}

void HttpHello(base::TcpConn& conn) {
  conn.SetDeadline(base::Now() + std::chrono::seconds(20));
  std::string head;
  std::array<uint8_t, 1024> buf;
  // The whole head is searched each time, so an empty line split between two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const base::IoResult r = conn.Read(buf);
    head.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) return;
  }
  const std::string body = kHelloBody;
  base::WriteString(conn, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

void Silent(base::TcpConn& conn) {
  std::array<uint8_t, 4096> buf;
  conn.SetDeadline(base::Now() + std::chrono::seconds(60));
  while (!conn.Read(buf).err) {
  }
}

void ResetOnData(base::TcpConn& conn) {
  std::array<uint8_t, 1> buf;
  conn.SetDeadline(base::Now() + std::chrono::seconds(20));
  // The result is not checked: data, end of stream and a timeout all lead to the reset.
  conn.Read(buf);
  // A zero linger turns the close that follows the handler into a reset.
  const linger hard{1, 0};
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::string ClosedAddr() {
  auto [listener, err] = base::TcpListener::Listen("127.0.0.1:0");
  if (err) std::abort();
  const std::string addr = listener->Addr().String();
  listener->Close();
  return addr;
}

int CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") ++count;
  }
  closedir(dir);
  // With descriptors 0, 1 and 2 open, the loop counts 4, and 3 is returned.
  return count - 1;  // the directory stream itself
}

}  // namespace speedup_node::testing
