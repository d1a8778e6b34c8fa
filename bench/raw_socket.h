// Plain blocking loopback sockets for benchmark peers and reference loops:
// no deadlines, no polling, no wrappers, so a reference measures the kernel
// and little else.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// "127.0.0.1:port" -> address; nothing for anything else than IPv4:port.
std::optional<sockaddr_in> ParseIpv4Address(std::string_view text);

// Listens on 127.0.0.1 on a free port; returns the descriptor (or -1) and
// sets `address` to "127.0.0.1:port". With `first_port`, on the first free
// one of the hundred ports from there.
int ListenLoopback(std::string& address, uint16_t first_port = 0);

// Connects as little as a dial of the probe must: a blocking socket with
// no-delay and 15-second keep-alive, the connect bounded by a 3-second
// send timeout. -1 on failure.
int ConnectLikeADial(const sockaddr_in& addr);

// Exactly `n` bytes; false on error or end of stream first.
bool ReadExact(int fd, uint8_t* p, size_t n);
bool WriteAll(int fd, const uint8_t* p, size_t n);

}  // namespace bench
