// speedup_node: a GA relay node for local runs, demos and tests.
//
//   SPEEDUP_HANDSHAKE_KEY=... speedup_node [-listen host:port] [-block a:1,b:2]
//                                         [-idle seconds] [-max connections]
//                                         [-addr-file path]
//
// Runs until SIGINT or SIGTERM, then stops serving and exits 0. Exits 2 on
// bad options or a missing or unusable key, 1 when it cannot listen.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/atomic_file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/std_fds.h"
#include "tool/speedup_node/node.h"

namespace {

constexpr const char* kKeyVariable = "SPEEDUP_HANDSHAKE_KEY";

[[noreturn]] void Refuse(const std::string& message) {
  std::fputs(("speedup_node: " + message + "\n").c_str(), stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  base::EnsureStandardDescriptors();
  base::FlagSet flags(argv[0]);
  std::string* listen = flags.String("listen", "127.0.0.1:10300", "address to listen on");
  std::string* block =
      flags.String("block", "", "destinations to refuse, comma-separated host:port list");
  int64_t* idle = flags.Int64("idle", 60, "seconds a relayed connection may stay idle");
  int64_t* max = flags.Int64("max", 256, "connections served at once");
  std::string* addr_file =
      flags.String("addr-file", "", "file to write the listening address to, once listening");
  base::ParseOrExit(flags, argc, argv);

  if (*idle < 1 || *idle > 86400)
    Refuse(base::Sprintf("-idle must lie in 1..86400, not %d", *idle));
  if (*max < 1 || *max > 65536) Refuse(base::Sprintf("-max must lie in 1..65536, not %d", *max));

  // Only the key's length is ever printed.
  const char* key = std::getenv(kKeyVariable);
  if (key == nullptr) {
    Refuse(base::Sprintf("%s is not set; the node needs the handshake key its clients use",
                         kKeyVariable));
  }
  const std::string_view key_text(key);
  if (key_text.empty() || key_text.size() > 256) {
    Refuse(base::Sprintf("%s holds %d bytes; a handshake key has 1 to 256", kKeyVariable,
                         key_text.size()));
  }

  // The signals are taken by sigwait below; blocked before any thread starts
  // so that no other thread is picked to handle them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  proxy::SetHandshakeKey(std::string(key_text));
  speedup_node::Options options;
  options.listen = *listen;
  options.key = std::string(key_text);
  options.blocked = speedup_node::ParseBlockList(*block);
  options.idle_timeout = std::chrono::seconds(*idle);
  options.max_connections = static_cast<int>(*max);
  auto [node, err] = speedup_node::Node::Start(std::move(options));
  if (err) {
    base::log::Errorf("speedup_node cannot start on %v: %v", *listen, err);
    return 1;
  }
  base::log::Infof("speedup_node listening on %v, blocked:%v, idle:%vs, max:%v", node->Addr(),
                   speedup_node::ParseBlockList(*block), *idle, *max);
  if (!addr_file->empty()) {
    if (base::Error werr = base::WriteFileAtomically(*addr_file, node->Addr().String() + "\n")) {
      base::log::Errorf("speedup_node cannot write its address: %v", werr);
      node->Stop();
      return 1;
    }
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  base::log::Infof("speedup_node stopping on signal %v", signal_number);
  node->Stop();
  base::log::Infof("speedup_node stopped");
  return 0;
}
