// Process-wide buffer pools for packets, safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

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

}  // namespace tlv
