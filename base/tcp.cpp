#include "base/tcp.h"
