// The GA handshake's two messages as bytes and back, for both ends of the
// handshake: the dialer encodes a request and decodes an answer, a node
// decodes a request and encodes an answer. Pure: no I/O and no logging;
// tlv_ga (the dialer's records) and the node add those around it.
//
//   request (packet type AddrPackTagV2): AddrSessionId, AddrNexthop,
//     AddrDomain, each a text
//   answer (packet type TypeGAResp): TypeGARespCode (1 byte),
//     TypeGARespErrCode (u32), TypeGARespErrMsg (a text)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "tlv/tlv.h"

namespace tlv {

// ---- Request -----------------------------------------------------------------

// The request's elements in the order the dialer sends them, viewing the
// given texts.
std::array<KvPair, 3> EncodeGARequest(std::string_view session, std::string_view nexthopsVal,
                                      std::string_view dstAddr);

// A decoded request; views into the body it came from.
struct GARequestView {
  std::string_view Session;
  std::string_view NexthopsVal;
  std::string_view DstAddr;
};

// Decodes a request body that holds each of the three elements exactly
// once and nothing else; any other body is refused with an error saying
// why. Stricter than ParseTlvMessage, which lets a later element replace an
// earlier one with the same tag.
base::Result<GARequestView> DecodeGARequest(std::span<const uint8_t> body);

// ---- Answer ------------------------------------------------------------------

// The answer's three elements, with storage for the two numbers so the
// pairs stay valid for the object's life.
class GARespElements {
 public:
  GARespElements(uint8_t code, uint32_t errCode, std::string_view errMsg);
  GARespElements(const GARespElements&) = delete;
  GARespElements& operator=(const GARespElements&) = delete;
  std::span<const KvPair> Pairs() const { return pairs_; }

 private:
  uint8_t code_[1];
  uint8_t err_code_[4];
  std::array<KvPair, 3> pairs_;
};

// What an answer's tag map holds, checked in the order a reader must:
// an empty map, then the result code (absent, or not 1 byte), then the
// error code (not 4 bytes). Elements with other tags are ignored.
struct GARespFields {
  enum class Problem {
    kNone,
    kEmpty,          // no element at all
    kNoCode,         // TypeGARespCode absent
    kCodeLength,     // TypeGARespCode not 1 byte; bad_length holds its length
    kErrCodeLength,  // TypeGARespErrCode not 4 bytes; code is set
  };
  Problem problem = Problem::kNone;
  size_t bad_length = 0;
  std::optional<uint8_t> code;
  std::optional<uint32_t> errCode;  // absent when the element is
  std::optional<std::span<const uint8_t>> errMsg;
};
GARespFields DecodeGAResp(const TlvMap& map);

}  // namespace tlv
