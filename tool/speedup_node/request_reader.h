// Reading one request packet as its bytes arrive, with no I/O of its own:
// the caller feeds the client's bytes as they come (RC4-encrypted, in any
// pieces), and the reader decrypts them with the client's incoming
// keystream, assembles the one TLV packet and checks its shape
// (ParseRequest). A serving loop feeds it what each read finds there.
//
// It never takes a byte beyond the packet: Wanted says how many the packet
// still needs, and a caller that reads no more than that leaves whatever the
// client sends next in the connection. The body's buffer is made once the
// header has arrived and its length has been checked against
// tlv::TlvMaxPktLen, so a client that sends nothing costs none, and no
// client can size it beyond that bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "secure_connection/cipher.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/request.h"

namespace speedup_node {

class RequestReader {
 public:
  enum class State {
    kNeedMore,   // the packet is not complete yet
    kOk,         // a request of the expected shape: TakeRequest
    kMalformed,  // not one: err says why
  };

  // `cipher` decodes what is fed; it must outlive the reader. Its incoming
  // keystream advances by exactly the bytes taken.
  explicit RequestReader(secure_connection::Cipher& cipher) : cipher_(cipher) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Bytes the packet still needs before anything more can be decided; 0
  // once the state is no longer kNeedMore.
  size_t Wanted() const;

  // Takes up to Wanted() bytes from the front of `bytes` and returns how
  // many it took; the rest belongs to whatever follows the packet.
  size_t Feed(std::span<const uint8_t> bytes);

  State state() const { return state_; }
  // Why the packet was refused, for the log only.
  const base::Error& err() const { return err_; }
  // The request, for kOk; once.
  NodeRequest TakeRequest() { return std::move(request_); }

  // What the end of the client's stream means at this point, as reading
  // the packet in two full reads (header, then body) would report it: EOF
  // between them, unexpected EOF inside either.
  base::Error EndOfStream() const;

 private:
  void HeaderDone();
  void BodyDone();

  secure_connection::Cipher& cipher_;
  State state_ = State::kNeedMore;
  std::array<uint8_t, tlv::TLVTLLength> header_{};
  size_t header_got_ = 0;
  std::unique_ptr<uint8_t[]> body_;
  uint32_t body_len_ = 0;
  uint32_t body_got_ = 0;
  bool in_body_ = false;
  base::Error err_;
  NodeRequest request_;
};

}  // namespace speedup_node
