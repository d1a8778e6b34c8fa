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
// sets `address` to "127.0.0.1:port".
int ListenLoopback(std::string& address);

// Connects a blocking socket; -1 on failure.
int ConnectTo(const sockaddr_in& addr);

// Exactly `n` bytes; false on error or end of stream first.
bool ReadExact(int fd, uint8_t* p, size_t n);
bool WriteAll(int fd, const uint8_t* p, size_t n);

}  // namespace bench
