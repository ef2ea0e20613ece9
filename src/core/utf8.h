// forwarder, removed once every user includes base/ directly
#pragma once
#include "base/utf8.h"
namespace tarsel {
namespace utf8 = ::base::utf8;
}
