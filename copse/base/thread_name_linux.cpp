#include "copse/base/thread_name.hpp"

#include <pthread.h>

namespace copse {

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace copse
