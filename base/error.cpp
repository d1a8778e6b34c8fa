/*
 * An error is a shared pointer to an immutable node, and an empty pointer means success. Wrapping
 * links a node to its cause, and Is follows those links comparing addresses, so copies match but
 * two errors made separately from the same text don't.
 */
#include "base/error.h"

namespace base {

struct Error::Impl {
  std::string message;
  Error cause;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), Error()}));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause)}));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  // An empty target asks for success, which no real error matches.
  if (!target.impl_) return !impl_;
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause.impl_.get()) {
    if (e == target.impl_.get()) return true;
  }
  return false;
}

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrDeadlineExceeded = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrNoMemory = Error::New("cannot allocate memory");

}  // namespace base
