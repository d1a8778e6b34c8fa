// TCP connections over loopback for tests that drive both ends themselves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/tcp.h"

namespace base::testutil {

// A listener on a free port of 127.0.0.1; a test failure, and null, when
// it cannot listen.
inline std::unique_ptr<TcpListener> MustListen() {
  auto [ln, err] = TcpListener::Listen("127.0.0.1:0");
  EXPECT_FALSE(err) << err.Message();
  return std::move(ln);
}

// One connection over loopback, both its ends.
struct TcpPair {
  std::unique_ptr<TcpConn> client;  // the end that dialed
  std::unique_ptr<TcpConn> server;  // the end that was accepted
};

// A new connection on a listener of its own; test failures, and null ends,
// when it cannot be made.
inline TcpPair ConnectedPair(const DialOptions& options = {}) {
  TcpPair p;
  auto ln = MustListen();
  if (!ln) return p;
  auto [c, err] = DialTCP(ln->Addr().String(), options);
  EXPECT_FALSE(err) << err.Message();
  auto [s, aerr] = ln->Accept(Now() + std::chrono::seconds(5));
  EXPECT_FALSE(aerr) << aerr.Message();
  p.client = std::move(c);
  p.server = std::move(s);
  return p;
}

}  // namespace base::testutil
