// The dialer's side of the GA handshake as a state machine: it makes the
// request's bytes and judges the answer's bytes, and does no I/O of its own,
// so a blocking dialer (DialPathNode::Connect) and an event loop drive the
// same code and reach the same verdicts, errors and log lines.
//
// What a driver does, blocking or not:
//
//   auto [hs, err] = GaClientHandshake::Start(key, {session, nexthops, dst});
//   if (err) fail with err;                       // already logged
//   write all of hs.Request() to the connection;  // transformed already
//   if the write fails: fail with hs.WriteFailed(write_err);
//   until a verdict: read some bytes and
//     GaClientHandshake::Step step = hs.Feed(bytes);
//     kNeedMore: every byte was taken; read on.
//     kAccepted: bytes[step.consumed..] came after the answer: they are the
//                application's first bytes, untransformed; pass them on.
//     kFailed:   fail with step.err; close the connection.
//   if the stream ends before a verdict: fail with hs.EndOfStream();
//   any other read or write error, a deadline included: fail with it as
//   it is.
//
// Feed takes the answer in pieces of any size, one byte at a time or
// together with what follows it, and never takes a byte past the answer's
// packet. A driver that must not read past the answer at all (it hands the
// connection on, as the blocking dialer does) reads at most Wanted() bytes
// at a time. The machine sets no time limit: the driver keeps one over the
// write and the reads together (kHandshakeTimeout, proxy_path.h).
//
// Verdicts, in the order they are reached:
//   - header of another packet type than TypeGAResp, or a body longer than
//     TlvMaxPktLen: failed right after the 6 header bytes, body untaken;
//   - a body that is not well-formed TLV, or lacks a 1-byte result code, or
//     has an error code that is not 4 bytes: failed (tlv_ga's texts and
//     sentinels, with GAResp's log lines);
//   - result code not TLVReplyOk with error code TLVReplyErrBlacklist:
//     ctrl::ErrGaTlvReplyBlacklist;
//   - any other result code but TLVReplyOk: "ErrMsg-code:Code-ErrCode";
//   - TLVReplyOk, whatever the error code: accepted.
//
// Its log lines (the cipher and write failures above, and the answer
// reader's error and trace lines) go to the process-wide logger (base/log.h)
// at once, from the call that meets the cause.
//
// One machine serves one handshake and is used from one thread at a time;
// machines are independent of each other. While the body arrives it holds
// a read buffer from tlv's pool, which goes back once a verdict is reached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/error.h"
#include "base/result.h"
#include "secure_connection/cipher.h"
#include "tlv/tlv.h"
#include "tlv/tlv_ga.h"
#include "tlv/tlv_pool.h"

namespace proxy {

// What the request tells the first hop. The views are read only while
// Start runs; the machine keeps copies.
struct GaClientRequest {
  std::string session;        // also the label of the handshake's log lines
  std::string_view nexthops;  // the remaining hops joined with ";"; sent after "0;"
  std::string_view dstAddr;   // host:port the path leads to
};

class GaClientHandshake {
 public:
  enum class Status { kNeedMore, kAccepted, kFailed };
  struct Step {
    Status status = Status::kNeedMore;
    size_t consumed = 0;  // bytes of this Feed's input that were the answer's
    base::Error err;      // set exactly when status is kFailed
  };

  // Builds the request, transformed with a fresh cipher pair from `key`.
  // A key the cipher refuses gives its error, logged as the dialer always
  // has ("[session] tlvencode cipher failed: ...").
  static base::Result<GaClientHandshake> Start(const secure_connection::CipherKey& key,
                                               GaClientRequest request);
  // The same with `key` scheduled for this handshake alone.
  static base::Result<GaClientHandshake> Start(std::string_view key, GaClientRequest request);

  // The request as it goes on the wire: one TLV packet, all of it to be
  // written before the answer can come.
  std::span<const uint8_t> Request() const { return request_->Bytes(); }

  // Logs the failed write of the request and gives `err` back as it is.
  // A driver that writes in several calls reports the first failure.
  base::Error WriteFailed(base::Error err) const;

  // Takes bytes of the answer as they arrive (see the top of this file).
  // Once a verdict is reached, later calls repeat it and take nothing.
  Step Feed(std::span<const uint8_t> bytes);

  // Bytes the answer still needs, as far as the machine can tell: the rest
  // of the header, then the rest of the body; 0 once it has a verdict.
  size_t Wanted() const;

  // The error for a stream that ended before a verdict: "EOF" where no
  // byte of the header, or of a body, has come yet, else "unexpected EOF",
  // as an exact-length read (base::ReadFull) of each part would say.
  base::Error EndOfStream() const;

  Status status() const { return status_; }
  // The decoded answer; its fields are final once status is not kNeedMore.
  const tlv::GAResp& Answer() const { return answer_; }

 private:
  struct ToBytesPool {
    void operator()(base::Buffer* b) const;
  };
  struct ToReadPool {
    void operator()(tlv::TlvReadBuffer* b) const;
  };

  GaClientHandshake() = default;
  Step TakeHeader(std::span<const uint8_t> bytes);
  Step TakeBody(std::span<const uint8_t> bytes);
  Step Judge(size_t consumed);
  Step Fail(size_t consumed, base::Error err);

  std::unique_ptr<secure_connection::Cipher> cipher_;
  std::unique_ptr<base::Buffer, ToBytesPool> request_;
  Status status_ = Status::kNeedMore;
  base::Error err_;
  std::array<uint8_t, tlv::TLVTLLength> header_{};
  size_t header_got_ = 0;
  bool header_done_ = false;
  uint32_t body_length_ = 0;
  size_t body_got_ = 0;
  std::unique_ptr<tlv::TlvReadBuffer, ToReadPool> body_;  // while the body arrives
  tlv::GAResp answer_;
};

}  // namespace proxy
