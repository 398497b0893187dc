// Stands in for a new release in the self-update restart test: it answers
// "-version" as the next release would, and otherwise writes every
// descriptor it holds (what the restart handed over), with what each names,
// to the file that SELFUPDATE_FD_PROBE names, and ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
    std::printf("tamarin %s\n", NEXT_VERSION);
    return 0;
  }
  const char* out = std::getenv("SELFUPDATE_FD_PROBE");
  if (out == nullptr) return 2;
  std::string list;
  // The listing's own descriptor is the one that names the fd folder itself.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.find("/fd") != std::string::npos && target.find("/proc/") == 0) continue;
    list += e.path().filename().string() + " " + target + "\n";
  }
  const std::string tmp = std::string(out) + ".tmp";
  std::ofstream(tmp) << list;
  std::rename(tmp.c_str(), out);
  return 0;
}
