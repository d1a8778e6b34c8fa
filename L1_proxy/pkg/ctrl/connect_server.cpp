#include "L1_proxy/pkg/ctrl/connect_server.h"

namespace ctrl {

const base::Error ErrGaTlvReplyBlacklist = base::Error::New("blacklist");

}  // namespace ctrl
