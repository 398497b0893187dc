// The process's resident memory now, for the benchmarks that report what a
// run costs above its idle level. Only the bench programs include it.
#pragma once

#include <unistd.h>

#include <fstream>

inline long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
