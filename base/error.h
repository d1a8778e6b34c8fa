// Errors as values.
//
// An Error is either empty (no error) or carries a message text, which is
// what it prints as. Three kinds exist:
//   - sentinels, created once and recognised by identity (Is), also when
//     another error wraps them;
//   - plain formatted texts (New, Errorf in format.h);
//   - wrapping errors, whose text is their own but which answer Is() for the
//     error they wrap (Wrap).
// Errors that would carry a call stack elsewhere are plain here: the stack
// never reaches any output.
//
// Operations that only succeed or fail return an Error; those that also
// give a value return Result<T> (result.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class [[nodiscard]] Error {
 public:
  // The empty value: no error.
  Error() = default;

  // A new error with this message. Every call makes a distinct identity, so
  // a sentinel is one such value kept for the life of the process.
  static Error New(std::string message);

  // An error with its own message that still answers Is() for `cause`.
  static Error Wrap(Error cause, std::string message);

  explicit operator bool() const { return impl_ != nullptr; }

  // The message text; empty for the empty value.
  const std::string& Message() const;

  // True when this error is `target` or wraps it, compared by identity.
  // Two empty values are the same.
  bool Is(const Error& target) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// End of stream.
extern const Error ErrEOF;
// The stream ended inside a read that needed an exact number of bytes.
extern const Error ErrUnexpectedEOF;
// A deadline passed; I/O errors caused by it wrap this value.
extern const Error ErrDeadlineExceeded;
// An operation on a connection that was already closed.
extern const Error ErrClosed;

}  // namespace base
