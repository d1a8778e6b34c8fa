/*
 * Translates the GA request and answer between typed fields and TLV elements. Encoding builds
 * pairs that point at the caller's texts or at the object's own number storage, and leaves the
 * packet framing to others. Decoding a request parses the body and then demands exactly the three
 * elements, while decoding an answer works on a map already parsed and reports the first problem
 * it finds. Decoded texts are views, so the bytes beneath them must outlive the results.
 */
#include "tlv/ga_codec.h"

#include "base/big_endian.h"
#include "base/format.h"

namespace tlv {
namespace {

std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view TextOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

KvPair PairOf(uint16_t key, std::span<const uint8_t> value) {
  return KvPair{key, static_cast<int64_t>(value.size()), value};
}

}  // namespace

std::array<KvPair, 3> EncodeGARequest(std::string_view session, std::string_view nexthopsVal,
                                      std::string_view dstAddr) {
  return {PairOf(AddrSessionId, BytesOf(session)), PairOf(AddrNexthop, BytesOf(nexthopsVal)),
          PairOf(AddrDomain, BytesOf(dstAddr))};
}

base::Result<GARequestView> DecodeGARequest(std::span<const uint8_t> body) {
  auto [map, err] = ParseTlvMessage(body);
  if (err) return {{}, err};
  const auto* session = map.Find(AddrSessionId);
  const auto* nexthop = map.Find(AddrNexthop);
  const auto* dst = map.Find(AddrDomain);
  if (session == nullptr) return {{}, base::Errorf("request lacks the session id")};
  if (nexthop == nullptr) return {{}, base::Errorf("request lacks the next hops")};
  if (dst == nullptr) return {{}, base::Errorf("request lacks the destination")};
  // The map keeps one entry per tag; a body longer than the three elements
  // held more, or held one of them twice.
  const size_t expected = 3 * TLVTLLength + session->size() + nexthop->size() + dst->size();
  // With "s-1", "0;b:1" and "c:2" the expected size is 18 + 3 + 5 + 3 = 29. A second destination
  // "evil:1" leaves the map at three entries but makes the body 41 bytes, so only the size check
  // catches it.
  if (map.size() != 3 || body.size() != expected) {
    return {{}, base::Errorf("request holds elements besides the three expected")};
  }
  return {{TextOf(*session), TextOf(*nexthop), TextOf(*dst)}, base::Error()};
}

// The pairs refer to code_ and err_code_ by address, so the error code may be stored after they
// are built. Copying is deleted because a copy's pairs would still point into the source object.
// The message is not copied and must outlive this object.
GARespElements::GARespElements(uint8_t code, uint32_t errCode, std::string_view errMsg)
    : code_{code},
      pairs_{PairOf(TypeGARespCode, code_), PairOf(TypeGARespErrCode, err_code_),
             PairOf(TypeGARespErrMsg, BytesOf(errMsg))} {
  base::StoreU32(err_code_, errCode);
}

GARespFields DecodeGAResp(const TlvMap& map) {
  using Problem = GARespFields::Problem;
  GARespFields out;
  if (map.empty()) {
    out.problem = Problem::kEmpty;
    return out;
  }
  const std::span<const uint8_t>* code = map.Find(TypeGARespCode);
  if (code == nullptr) {
    out.problem = Problem::kNoCode;
    return out;
  }
  if (code->size() != 1) {
    out.problem = Problem::kCodeLength;
    // Can be 0 for an empty element, so callers must test `problem`, not this length.
    out.bad_length = code->size();
    return out;
  }
  out.code = (*code)[0];
  // A missing error code is no problem and leaves errCode unset; one of the wrong length stops
  // decoding before the message is read.
  if (const std::span<const uint8_t>* errCode = map.Find(TypeGARespErrCode)) {
    if (errCode->size() != 4) {
      out.problem = Problem::kErrCodeLength;
      out.bad_length = errCode->size();
      return out;
    }
    out.errCode = base::LoadU32(errCode->data());
  }
  // An empty message is set but has size 0, unlike an absent one.
  if (const std::span<const uint8_t>* msg = map.Find(TypeGARespErrMsg)) out.errMsg = *msg;
  return out;
}

}  // namespace tlv
