// The return shape of a fallible call: a value together with an Error.
//
// When `err` is present the value is not to be used (a pointer is then
// null, a container empty). Callers take both apart where they stand,
//
//   auto [conn, err] = base::DialTCP(address);
//   if (err) return {nullptr, err};
//
// and a result that is dropped unread is a compile-time warning, so an
// ignored failure shows up in review. It is a plain aggregate: a function
// builds one with {value, err}, and no value is ever made behind the
// caller's back.
//
// Reads and writes keep their own shape, IoResult (conn.h), because their
// byte count means something also when an error comes with it.
#pragma once

#include "base/error.h"

namespace base {

template <class T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

}  // namespace base
