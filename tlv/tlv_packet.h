// Whole TLV packets: assembling one in memory, sending it, and receiving
// one from a connection.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/buffer.h"
#include "base/conn.h"
#include "base/result.h"
#include "tlv/tlv.h"

namespace tlv {

// Appends a whole packet to `packet`: the type, the body length of the
// pairs (getTlvPairsLen), then each pair as an element. Pure: no I/O.
base::Error EncodeTlvPacket(base::Buffer& packet, uint16_t tlvType, std::span<const KvPair> pairs);

// Assembles the packet in a pooled buffer and writes it in one write call;
// returns that call's count and error as they are.
base::IoResult SendTlvPacket(base::Conn& conn, uint16_t tlvType, std::span<const KvPair> pairs);

// Judges a packet's 6 header bytes before any body byte is taken: the
// type must be `tlvType` and the body must fit `bufSize` bytes. Pure apart
// from the alarm line for a header that is not 6 bytes. For readers that
// take the bytes themselves (ReadTlvBody, and the handshake machines that
// are fed bytes by an event loop), so every reader refuses alike.
base::Result<PacketHeader> CheckTlvHeader(std::span<const uint8_t> header, uint16_t tlvType,
                                          size_t bufSize);

// Reads exactly one packet of type `tlvType`: 6 header bytes, then exactly
// the declared body into the start of `buf` (never a byte more, so what the
// peer sends next stays in the connection). Returns the body, a view into
// `buf`.
base::Result<std::span<const uint8_t>> ReadTlvBody(base::Conn& conn, uint16_t tlvType,
                                                   std::span<uint8_t> buf);

// ReadTlvBody, then ParseTlvMessage over the body. The map's views point
// into `buf`.
base::Result<TlvMap> ReadTlvPacket(base::Conn& conn, uint16_t tlvType, std::span<uint8_t> buf);

}  // namespace tlv
