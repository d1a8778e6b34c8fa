// TLV framing: constants, elements and the body parser.
//
// Wire format, all integers unsigned big-endian:
//   packet  = type (u16) | body length (u32) | elements
//   element = tag (u16)  | value length (u32) | value bytes
// The body is the elements one after the other, no count, gap or end mark.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace tlv {

inline constexpr int TLVTypeLength = 2;
inline constexpr int TLVLenLength = 4;
inline constexpr int TLVTLLength = 6;
inline constexpr uint32_t TlvMaxPktLen = 8192;

inline constexpr uint16_t AddrPackTagV2 = 25;
inline constexpr uint16_t AddrSessionId = 11;
inline constexpr uint16_t AddrNexthop = 10;
inline constexpr uint16_t AddrDomain = 4;

inline constexpr uint16_t TypeGAResp = 128;
inline constexpr uint16_t TypeGARespCode = 129;
inline constexpr uint16_t TypeGARespErrCode = 130;
inline constexpr uint16_t TypeGARespErrMsg = 131;

inline constexpr uint8_t TLVReplyOk = 0;
inline constexpr uint8_t TLVReplyFailed = 1;

inline constexpr uint32_t TLVReplyNoErr = 0;
inline constexpr uint32_t TLVReplyErrRead = 1;
inline constexpr uint32_t TLVReplyErrWrite = 1;
inline constexpr uint32_t TLVReplyErrDecode = 2;
inline constexpr uint32_t TLVReplyErrNexthop = 3;
inline constexpr uint32_t TLVReplyErrEncode = 4;
inline constexpr uint32_t TLVReplyErrBlacklist = 5;

// Fixed error values, compared by identity.
extern const base::Error TlvErrWriteShort;            // "tlv write short"
extern const base::Error TlvErrorRespEmpty;           // "tlv_response_empty"
extern const base::Error TlvErrorRespCodeInvalid;     // "tlv_response_code_invalid_len"
extern const base::Error TlvErrorRespErrCodeInvalid;  // "tlv_response_errcode_invalid_len"

// One element before encoding. `Value` is a view of bytes owned by the
// caller; its own length is what goes on the wire. `Len` is the length the
// builder declared: compared with the real one, never sent.
struct KvPair {
  uint16_t Key = 0;
  int64_t Len = 0;
  std::span<const uint8_t> Value;
};

// Tag -> view of the value bytes inside the parsed body (no copy). Holds
// one entry per distinct tag, the last element with a tag winning, and
// iterates in ascending tag order. Views are valid while the body is.
class TlvMap {
 public:
  using Entry = std::pair<uint16_t, std::span<const uint8_t>>;

  const std::span<const uint8_t>* Find(uint16_t tag) const;
  void Set(uint16_t tag, std::span<const uint8_t> value);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;  // sorted by tag; a handful of entries at most
};
// Renders as map[129:[0] 130:[0 0 0 0]].
void AppendValue(std::string& out, const TlvMap& map, const base::FormatSpec& style);

// Appends one element: tag, value length, value.
base::Error EncodeBytes(base::Buffer& buffer, uint16_t tag, std::span<const uint8_t> value);

// A packet header: the packet type and the body length.
struct PacketHeader {
  uint16_t type = 0;
  uint32_t length = 0;
};
// Decodes a 6-byte packet header.
base::Result<PacketHeader> DecodeHeaderTypeLength(std::span<const uint8_t> b);

// Body length of the pairs: 6 per pair plus the real value lengths. Logs an
// alarm line when the declared lengths add up differently.
int64_t getTlvPairsLen(std::span<const KvPair> pairs);

// Splits a whole body into elements. On error the map holds what was taken
// so far and is not to be used.
base::Result<TlvMap> ParseTlvMessage(std::span<const uint8_t> buf);

}  // namespace tlv
