/*
 * Frames tag and value pairs as bytes and splits a received body back into a tag map.
 * ParseTlvMessage walks the body once, checking each header and length against the bytes left
 * before TlvMap::Set stores a view, and Set keeps the entries sorted so Find can search by halves.
 * On the way out, getTlvPairsLen supplies the body length and EncodeBytes appends the elements;
 * both go by the real value size, so header and body agree.
 */
#include "tlv/tlv.h"

#include <algorithm>
#include <limits>

#include "base/big_endian.h"
#include "base/log.h"

namespace tlv {

const base::Error TlvErrWriteShort = base::Error::New("tlv write short");
const base::Error TlvErrorRespEmpty = base::Error::New("tlv_response_empty");
const base::Error TlvErrorRespCodeInvalid = base::Error::New("tlv_response_code_invalid_len");
const base::Error TlvErrorRespErrCodeInvalid = base::Error::New("tlv_response_errcode_invalid_len");

namespace {

using base::LoadU16;
using base::LoadU32;

bool TagLess(const TlvMap::Entry& e, uint16_t tag) {
  return e.first < tag;
}

}  // namespace

const std::span<const uint8_t>* TlvMap::Find(uint16_t tag) const {
  // lower_bound stops at the first tag not below the wanted one, which may be a larger tag, hence
  // the second test. The returned pointer goes into entries_, so a later Set that inserts can
  // invalidate it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), tag, TagLess);
  if (it == entries_.end() || it->first != tag) return nullptr;
  return &it->second;
}

void TlvMap::Set(uint16_t tag, std::span<const uint8_t> value) {
  // A response carries three elements; one allocation covers the usual map.
  // Reserved before searching, as growing would move the entries.
  if (entries_.capacity() == 0) entries_.reserve(4);
  // The same position serves a replacement and an insertion: with 129 and 131 held, 130 goes in
  // before 131, and a second 130 only swaps the view.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), tag, TagLess);
  if (it != entries_.end() && it->first == tag) {
    it->second = value;
    return;
  }
  entries_.insert(it, Entry{tag, value});
}

void AppendValue(std::string& out, const TlvMap& map, const base::FormatSpec& style) {
  out += "map[";
  bool first = true;
  for (const auto& [tag, value] : map) {
    if (!first) out += ' ';
    first = false;
    base::AppendValue(out, tag, style);
    out += ':';
    base::AppendValue(out, value, style);
  }
  out += ']';
}

base::Error EncodeBytes(base::Buffer& buffer, uint16_t tag, std::span<const uint8_t> value) {
  // The length field has 32 bits; a longer value cannot be framed.
  if (value.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("tlv value length %v exceeds 32 bits", value.size());
  }
  // Tag 129 with a one-byte value gets the head 00 81 00 00 00 01. A failed write leaves the
  // earlier parts in the buffer, so the caller must not send it after an error.
  uint8_t head[TLVTLLength];
  base::StoreU16(head, tag);
  base::StoreU32(head + TLVTypeLength, static_cast<uint32_t>(value.size()));
  if (base::Error err = buffer.Write(std::span<const uint8_t>(head, TLVTypeLength)); err) {
    return err;
  }
  if (base::Error err = buffer.Write(std::span<const uint8_t>(head + TLVTypeLength, TLVLenLength));
      err) {
    return err;
  }
  return buffer.Write(value);
}

base::Result<PacketHeader> DecodeHeaderTypeLength(std::span<const uint8_t> b) {
  if (b.size() != TLVTLLength) {
    return {{}, base::Errorf("invalid tlv type-length header size: %d", b.size())};
  }
  return {{LoadU16(b.data()), LoadU32(b.data() + TLVTypeLength)}, base::Error()};
}

int64_t getTlvPairsLen(std::span<const KvPair> pairs) {
  int64_t valueSum = 0;
  int64_t declaredSum = 0;
  for (const KvPair& p : pairs) {
    valueSum += static_cast<int64_t>(p.Value.size());
    declaredSum += p.Len;
  }
  // A mismatch is only logged, and the real sum is still returned. Values of 2, 2 and 3 bytes give
  // 6 * 3 + 7 = 25.
  if (valueSum != declaredSum) {
    base::log::WithField("alarm", "msg")
        .Errorf("[vorrel] getTlvPairsLen error:%v--%v", valueSum, declaredSum);
  }
  return TLVTLLength * static_cast<int64_t>(pairs.size()) + valueSum;
}

base::Result<TlvMap> ParseTlvMessage(std::span<const uint8_t> buf) {
  TlvMap map;
  if (buf.empty()) return {std::move(map), base::Errorf("buf is null or empty")};
  if (buf.size() < TLVTLLength) {
    return {std::move(map), base::Errorf("buf tlv too short, bufLen:%v", buf.size())};
  }
  // Every step consumes at least one header, so the loop ends within
  // buf.size() / 6 rounds.
  size_t pos = 0;
  while (pos != buf.size()) {
    // The size is at least 6 here, so the subtraction cannot wrap. One to five stray bytes after
    // the last element end up in this error.
    if (pos > buf.size() - TLVTLLength) {
      return {std::move(map),
              base::Errorf("invalid tlv format, pos:%v, bufLen:%v", pos, buf.size())};
    }
    const uint16_t tag = LoadU16(buf.data() + pos);
    const uint32_t length = LoadU32(buf.data() + pos + TLVTypeLength);
    const size_t remaining = buf.size() - pos - TLVTLLength;
    // A length equal to `remaining` is allowed: it puts pos exactly at the end and finishes the
    // loop.
    if (length > remaining) {
      return {std::move(map),
              base::Errorf("invalid tlv format, pos:%v, tag:%v, length:%v, remaining:%v", pos, tag,
                           length, remaining)};
    }
    map.Set(tag, buf.subspan(pos + TLVTLLength, length));
    pos += TLVTLLength + length;
  }
  return {std::move(map), base::Error()};
}

}  // namespace tlv
