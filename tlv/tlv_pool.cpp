/*
 * Defines the two packet buffer pools, which create a buffer on demand, and the get and put
 * functions for write buffers.
 */
#include "tlv/tlv_pool.h"

namespace tlv {

base::Pool<TlvReadBuffer> tlvBufPool([] { return std::make_unique<TlvReadBuffer>(); });

base::Pool<base::Buffer> tlvBytesBufferPool([] { return std::make_unique<base::Buffer>(); });

std::unique_ptr<base::Buffer> getBytesBuffer() {
  return tlvBytesBufferPool.Get();
}

void putBytesBuffer(std::unique_ptr<base::Buffer> buffer) {
  if (!buffer) return;
  // Emptied before Put, so the next getBytesBuffer never sees old packet bytes.
  buffer->Reset();
  tlvBytesBufferPool.Put(std::move(buffer));
}

}  // namespace tlv
