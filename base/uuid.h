// Random version 4 UUIDs.
#pragma once

#include <string>

namespace base {

// A fresh random UUID in its 36-character text form, lower-case hex
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"). The bytes come from the kernel's
// secure random source; if that source fails the process stops, since a
// predictable session id is worse than no probe.
std::string NewUUIDv4();

}  // namespace base
