// forwarder, removed once every user includes base/ directly
#pragma once
#include "base/mutex.h"
namespace tarsel::sync {
using ::base::CondVar, ::base::Mutex, ::base::MutexLock;
}
