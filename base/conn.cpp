#include "base/conn.h"
