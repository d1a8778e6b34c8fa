// GA packets as plain bytes, built once per process, so benchmark peers and
// loops send exactly what the dialer and a node send without redoing that
// work on every connection.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

// A GA request as the dialer builds it (elements in the dialer's order).
std::vector<uint8_t> GaRequestPacket(std::string_view session, std::string_view nexthopsVal,
                                     std::string_view dst);

// The success answer a node gives: code 0, error code 0, empty message.
std::vector<uint8_t> GaOkResponsePacket();

// `bytes` as they travel first on a fresh connection: transformed with the
// opening keystream of `key`. Every connection starts its keystream afresh,
// so the result is the same for all of them. Empty when the key is unusable.
std::vector<uint8_t> TransformOpening(std::string_view key, std::vector<uint8_t> bytes);

}  // namespace bench
