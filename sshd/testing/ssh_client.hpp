// OpenSSH's client as the peer of tests: keys made with ssh-keygen, and ssh
// run with no configuration, agent or known hosts of the machine's own.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sshd::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new key pair at path (and path.pub), Ed25519 unless type says other
// ssh-keygen options; returns the public line.
inline std::string MakeClientKey(const std::filesystem::path& path, const std::string& type = "-t ed25519") {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".pub");
  std::string cmd = "ssh-keygen -q " + type + " -N '' -C test -f '" + path.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  return ReadFile(path.string() + ".pub");
}

// The ssh command line for a key and a port, up to the destination.
inline std::string SshCommand(const std::filesystem::path& key, int port) {
  return "ssh -F /dev/null -p " + std::to_string(port) + " -i '" + key.string() +
         "' -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=no"
         " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes -o ConnectTimeout=30 ";
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a shell command line with stdin from a file (empty: /dev/null),
// collecting its output in dir.
inline Ran RunShell(const std::string& cmd, const std::filesystem::path& dir, const std::string& input = "") {
  const auto in = dir / "run.in", out = dir / "run.out", err = dir / "run.err";
  std::ofstream(in, std::ios::binary) << input;
  std::string line = "timeout 120 " + cmd + " <'" + in.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
  int st = std::system(line.c_str());
  Ran r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

}  // namespace sshd::testing
