// GA handshake messages: the request a dialer sends to the entry node and
// the node's verdict.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "tlv/tlv.h"

namespace tlv {

struct GAReq {
  std::string Session;                // sent as AddrSessionId
  std::string DstAddr;                // sent as AddrDomain
  std::string NexthopsVal;            // sent as AddrNexthop
  int64_t Index = 0;                  // carried, not encoded
  std::vector<std::string> Nexthops;  // carried, not encoded

  // Session, NexthopsVal, DstAddr, in that order; the pairs view this
  // record's texts.
  std::array<KvPair, 3> encode() const;
  // One packet of type AddrPackTagV2 in one write.
  base::IoResult Write(base::Conn& conn) const;
};

struct GAResp {
  uint8_t Code = 0;      // TLVReplyOk means success
  uint32_t ErrCode = 0;  // TLVReply* error code
  std::string ErrMsg;    // owned copy of the message element
  std::string Session;   // label for log lines; never read from the wire

  // Reads one TypeGAResp packet into a pooled buffer and decodes it
  // (TakePacket).
  base::Error Read(base::Conn& conn);
  // Read's part once the packet's body is parsed, for readers that take the
  // bytes themselves: decodes `map` and writes the reader's log lines.
  base::Error TakePacket(const TlvMap& map);
  // Fills the record from a tag map; fields whose elements are absent keep
  // their values.
  base::Error Decode(const TlvMap& map);
  // No error when Code is TLVReplyOk, else "ErrMsg-code:Code-ErrCode".
  base::Error CheckReply() const;
};

}  // namespace tlv
