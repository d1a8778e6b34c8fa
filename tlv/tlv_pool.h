// Process-wide buffer pools for packets, safe for concurrent use, and
// holders that hand a buffer back on every way out of a scope.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/buffer.h"
#include "base/pool.h"
#include "tlv/tlv.h"

namespace tlv {

// A read buffer: exactly TlvMaxPktLen bytes, the largest body we accept.
using TlvReadBuffer = std::array<uint8_t, TlvMaxPktLen>;

// Read buffers go back unchanged (not cleared).
extern base::Pool<TlvReadBuffer> tlvBufPool;
// Growable packet buffers for writing; they keep their capacity.
extern base::Pool<base::Buffer> tlvBytesBufferPool;

std::unique_ptr<base::Buffer> getBytesBuffer();
// Empties the buffer (keeping its capacity) and returns it to the pool.
void putBytesBuffer(std::unique_ptr<base::Buffer> buffer);

// A read buffer from tlvBufPool for the life of the object. Views into it
// (a parsed packet's map) must not outlive it.
class PooledReadBuffer {
 public:
  PooledReadBuffer() : buffer_(tlvBufPool.Get()) {}
  ~PooledReadBuffer() { tlvBufPool.Put(std::move(buffer_)); }
  PooledReadBuffer(const PooledReadBuffer&) = delete;
  PooledReadBuffer& operator=(const PooledReadBuffer&) = delete;
  std::span<uint8_t> Span() { return *buffer_; }

 private:
  std::unique_ptr<TlvReadBuffer> buffer_;
};

// A packet buffer from tlvBytesBufferPool for the life of the object.
class PooledBytesBuffer {
 public:
  PooledBytesBuffer() : buffer_(getBytesBuffer()) {}
  ~PooledBytesBuffer() { putBytesBuffer(std::move(buffer_)); }
  PooledBytesBuffer(const PooledBytesBuffer&) = delete;
  PooledBytesBuffer& operator=(const PooledBytesBuffer&) = delete;
  base::Buffer& operator*() { return *buffer_; }

 private:
  std::unique_ptr<base::Buffer> buffer_;
};

}  // namespace tlv
