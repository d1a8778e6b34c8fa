// The probe's name resolution under the operator's resolver settings. Each
// case runs in a network namespace of the test's own, with name servers of
// its own on port 53 of loopback addresses and its own resolv.conf over
// /etc/resolv.conf (in a mount namespace of the child's own). The system's
// resolver (getaddrinfo, through e2e_system_lookup) is asked the same name
// in the same place, so the two can be compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/name_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/private_network.h"
#include "tests/support/probe_run.h"

namespace {

using base::testutil::TestNameServer;
using Reply = TestNameServer::Reply;
using std::chrono::seconds;

const std::string kKey = "0123456789abcdefghijkl";
// Nothing listens on port 9 in the namespace: a name that resolves gives a
// refused connect, which names the address it resolved to.
const std::string kResolved = "dial tcp 127.0.0.1:9: connect: connection refused";

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [net, why] = e2e::PrivateNetwork::Make();
    if (!net) GTEST_SKIP() << why;
    net_ = std::move(net);
    std::string dir = ::testing::TempDir() + "speedup-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    conf_ = dir_ + "/resolv.conf";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Name servers on port 53 of `ips`, each serving `names`, inside the
  // namespace.
  std::vector<std::unique_ptr<TestNameServer>> Serve(
      const std::vector<std::string>& ips,
      const std::map<std::string, TestNameServer::Name>& names) {
    std::vector<std::unique_ptr<TestNameServer>> servers;
    net_->Inside([&] {
      for (const std::string& ip : ips) {
        servers.push_back(std::make_unique<TestNameServer>(names, ip, 53));
      }
    });
    return servers;
  }

  void WriteConf(const std::string& text) { std::ofstream(conf_) << text; }

  e2e::ProcessOptions Inside() {
    e2e::ProcessOptions options;
    const char* conf = conf_.c_str();
    options.in_child = [this, conf] { return net_->Enter(conf); };
    return options;
  }

  // The probe's one dial error for `host` (its port 9), from inside.
  std::string ProbeError(const std::string& host, int probes = 1) {
    const e2e::ProbeOutput run =
        e2e::RunProbe(SPEEDUP_PROBE_BIN, {"-on", host + ":9", "-t", std::to_string(probes - 1)},
                      kKey, seconds(60), Inside());
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    const auto errors = e2e::AtLevel(run.log, "error");
    if (errors.size() != static_cast<size_t>(probes)) return "errors: " + run.result.err;
    const std::string prefix = "DialTcpWithOnePath failed: ";
    return errors.back().msg().substr(prefix.size());
  }

  // What getaddrinfo says about `host`, from inside.
  std::string SystemAnswer(const std::string& host) {
    const e2e::ProcessResult r =
        e2e::RunProcess({E2E_SYSTEM_LOOKUP_BIN, host}, {}, seconds(60), Inside());
    return r.out.empty() ? "no output, status " + std::to_string(r.exit_status) : r.out;
  }

  std::unique_ptr<e2e::PrivateNetwork> net_;
  std::string dir_, conf_;
};

struct Case {
  const char* name;
  std::string conf;  // after the nameserver line
  std::map<std::string, TestNameServer::Name> names;
  std::string host;
  std::string probe;   // the dial error
  std::string system;  // getaddrinfo's answer
};

// The error texts for the same situations, and the verdicts, of the probe
// and of the system's resolver: found, not found ("no such host",
// EAI_NONAME), or a failure to ask (EAI_AGAIN) with its cause. Each option
// shows in an outcome: only a retry one second after a lost question finds
// the name, only a second question does, only the search list does.
TEST_F(ResolverTest, OptionsAndFailuresAsTheSystemResolverHasThem) {
  const TestNameServer::Name lossy{Reply::kAnswer, {"127.0.0.1"}, 1};
  const Case cases[] = {
      {"timeout:1 attempts:2, the first question lost",
       "options timeout:1 attempts:2\n",
       {{"lossy.test", lossy}},
       "lossy.test",
       kResolved,
       "ok\n"},
      {"attempts:1, the only question lost",
       "options timeout:1 attempts:1\n",
       {{"lossy.test", lossy}},
       "lossy.test",
       "dial tcp: lookup lossy.test: i/o timeout",
       "EAI_AGAIN\n"},
      {"ndots:2 puts the search list first",
       "search example.test\noptions ndots:2\n",
       {{"a.b.example.test", {Reply::kAnswer, {"127.0.0.1"}, 0}},
        {"a.b", {Reply::kAnswer, {"127.0.0.2"}, 0}}},
       "a.b",
       kResolved,
       "ok\n"},
      {"no such name",
       "",
       {},
       "nosuch.test",
       "dial tcp: lookup nosuch.test: no such host",
       "EAI_NONAME\n"},
      {"the name server answers REFUSED",
       "",
       {{"refusing.test", {Reply::kRefused, {}, 0}}},
       "refusing.test",
       "dial tcp: lookup refusing.test: server misbehaving",
       "EAI_AGAIN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf("nameserver 127.0.0.2\n" + c.conf);
    std::vector<std::string> asked_by_probe, asked_by_system;
    {
      auto servers = Serve({"127.0.0.2"}, c.names);
      EXPECT_EQ(ProbeError(c.host), c.probe);
      asked_by_probe = servers[0]->Questions();
    }
    {
      auto servers = Serve({"127.0.0.2"}, c.names);
      EXPECT_EQ(SystemAnswer(c.host), c.system);
      asked_by_system = servers[0]->Questions();
    }
    // Both begin with the same name.
    ASSERT_FALSE(asked_by_probe.empty());
    ASSERT_FALSE(asked_by_system.empty());
    EXPECT_EQ(asked_by_probe[0].substr(0, asked_by_probe[0].find(' ')),
              asked_by_system[0].substr(0, asked_by_system[0].find(' ')));
  }
}

// Where no name server listens the query is refused at the network, and
// that is what the probe says.
TEST_F(ResolverTest, NoNameServerListening) {
  WriteConf("nameserver 127.0.0.4\noptions timeout:1 attempts:1\n");
  EXPECT_EQ(ProbeError("refused.test"), "dial tcp: lookup refused.test: connection refused");
  EXPECT_EQ(SystemAnswer("refused.test"), "EAI_AGAIN\n");
}

// With rotate each lookup of the run starts at the next name server and
// asks it for both record types, as the C library's resolver does; without
// it every lookup starts at the first.
TEST_F(ResolverTest, RotateSpreadsTheLookupsOfARun) {
  const std::map<std::string, TestNameServer::Name> names = {
      {"r.test", {Reply::kAnswer, {"127.0.0.1"}, 0}}};
  for (bool rotate : {true, false}) {
    SCOPED_TRACE(rotate ? "rotate" : "no rotate");
    WriteConf(std::string("nameserver 127.0.0.2\nnameserver 127.0.0.3\n") +
              (rotate ? "options rotate\n" : ""));
    auto servers = Serve({"127.0.0.2", "127.0.0.3"}, names);
    EXPECT_EQ(ProbeError("r.test", 4), kResolved);
    const std::vector<std::string> first = servers[0]->Questions();
    const std::vector<std::string> second = servers[1]->Questions();
    auto count = [](const std::vector<std::string>& asked, const std::string& q) {
      return std::count(asked.begin(), asked.end(), q);
    };
    const long per_server = rotate ? 2 : 4;
    EXPECT_EQ(count(first, "r.test A"), per_server);
    EXPECT_EQ(count(first, "r.test AAAA"), per_server);
    EXPECT_EQ(count(second, "r.test A"), 4 - per_server);
    EXPECT_EQ(count(second, "r.test AAAA"), 4 - per_server);
  }
}

}  // namespace
