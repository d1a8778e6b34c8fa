// Sending and receiving whole TLV packets over a connection.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/conn.h"
#include "tlv/tlv.h"

namespace tlv {

// Assembles the packet in a pooled buffer and writes it in one write call;
// returns that call's count and error as they are.
base::IoResult SendTlvPacket(base::Conn& conn, uint16_t tlvType, std::span<const KvPair> pairs);

// Reads exactly one packet of type `tlvType`: 6 header bytes, then exactly
// the declared body into the start of `buf` (never a byte more, so what the
// peer sends next stays in the connection). The map's views point into
// `buf`.
std::pair<TlvMap, base::Error> ReadTlvPacket(base::Conn& conn, uint16_t tlvType,
                                             std::span<uint8_t> buf);

}  // namespace tlv
