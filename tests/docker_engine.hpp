// A real Docker Engine (Debian's docker.io) for tests, as root: dockerd in
// network, PID and mount namespaces of its own, with its own folders, socket
// and cgroup parent, so it touches nothing of the machine's and nothing
// outside its namespace. No image registry is reachable: the test image is
// made here from Debian's static busybox.
//
// Everything it made (containers, networks, images, the daemon, its cgroup
// folders, the namespace, its folder) is removed when the object goes.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "copse/testing/proc.hpp"

namespace tests {

class DockerEngine {
 public:
  static constexpr const char* kDocker = "/usr/bin/docker";  // not /usr/local/bin's other client
  static constexpr const char* kDockerd = "/usr/sbin/dockerd";
  static constexpr const char* kBusybox = "/bin/busybox";

  struct Outcome {
    int status = -1;
    std::string out, err;
  };

  DockerEngine() {
    const std::string id = "tmdk" + std::to_string(::getpid());
    dir_ = "/tmp/" + id;  // short: Unix socket paths below it are bounded
    netns_ = id;
    cgroup_ = "tamarin-test-" + std::to_string(::getpid());
  }
  ~DockerEngine() { Remove(); }
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // Why an engine cannot run here at all, or empty.
  static std::string SkipReason() {
    if (::geteuid() != 0) return "needs root (dockerd in namespaces of its own)";
    for (const char* p : {kDocker, kDockerd, kBusybox, "/usr/bin/nsenter", "/usr/bin/unshare", "/usr/sbin/ip"}) {
      if (::access(p, X_OK) != 0) return std::string("needs ") + p + " (make deps installs docker.io busybox-static)";
    }
    return "";
  }

  // Starts the daemon and makes the test image; on failure, why.
  std::string Start() {
    std::filesystem::create_directories(dir_ + "/data");
    std::filesystem::create_directories(dir_ + "/exec");
    std::filesystem::create_directories(dir_ + "/cli");
    std::ofstream(dir_ + "/daemon.json") << R"({"deprecated-key-path": ")" << dir_ << R"(/key.json"})";
    if (auto r = Run("/usr/sbin/ip", {"netns", "add", netns_}); r.status != 0) return "ip netns add: " + r.err;
    netns_made_ = true;
    Run("/usr/sbin/ip", {"-n", netns_, "link", "set", "lo", "up"});
    // `ip netns exec` remounts /sys, which leaves dockerd without the devices
    // cgroup: enter the network namespace only, and make the rest here.
    daemon_ = std::make_unique<Proc>(
        "/usr/bin/nsenter",
        std::vector<std::string>{"--net=/run/netns/" + netns_, "unshare", "--fork", "--pid", "--mount-proc",
                                 "--kill-child", "sh", "-c", "mount -t tmpfs tmpfs /run && exec \"$@\"", "sh",
                                 kDockerd, "--data-root", dir_ + "/data", "--exec-root", dir_ + "/exec", "-H",
                                 Host(), "--pidfile", dir_ + "/dockerd.pid", "--cgroup-parent", "/" + cgroup_,
                                 "--config-file", dir_ + "/daemon.json"},
        Env(), dir_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (Docker({"version"}).status != 0) {
      if (daemon_->Wait(std::chrono::seconds(0)) >= 0 || std::chrono::steady_clock::now() > until) {
        return "dockerd did not come up:\n" + Tail(daemon_->Err());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The image: busybox alone, with the applets the containers run.
    const std::string root = dir_ + "/rootfs";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::copy_file(kBusybox, root + "/bin/busybox");
    for (const char* applet : {"sh", "httpd", "sleep"}) std::filesystem::create_symlink("busybox", root + "/bin/" + applet);
    if (auto r = Run("/usr/bin/tar", {"-C", root, "-cf", dir_ + "/rootfs.tar", "."}); r.status != 0) return "tar: " + r.err;
    if (auto r = Docker({"import", dir_ + "/rootfs.tar", Image()}); r.status != 0) return "docker import: " + r.err;
    return "";
  }

  std::string Host() const { return "unix://" + dir_ + "/docker.sock"; }
  std::string Image() const { return "tamarin-test-busybox:1"; }
  const std::string& Dir() const { return dir_; }

  Outcome Docker(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-H", Host()};
    all.insert(all.end(), args.begin(), args.end());
    return Run(kDocker, all);
  }
  // A container or network made through the engine, for removal.
  void Made(const std::string& container) { containers_.push_back(container); }
  void MadeNetwork(const std::string& network) { networks_.push_back(network); }

  // Removes the containers, networks and image, then stops the daemon.
  void Stop() {
    if (!daemon_) return;
    if (!containers_.empty()) {
      std::vector<std::string> args{"rm", "-f"};
      args.insert(args.end(), containers_.begin(), containers_.end());
      Docker(args);
      containers_.clear();
    }
    for (const auto& n : networks_) Docker({"network", "rm", n});
    networks_.clear();
    Docker({"rmi", "-f", Image()});
    // dockerd is the only child of unshare, and the first process of its PID
    // namespace: when it ends, so does everything in there.
    const std::string children = ReadFile("/proc/" + std::to_string(daemon_->Pid()) + "/task/" +
                                          std::to_string(daemon_->Pid()) + "/children");
    const int dockerd = std::atoi(children.c_str());
    if (dockerd > 0) ::kill(dockerd, SIGTERM);
    if (daemon_->Wait(std::chrono::seconds(40)) < 0) daemon_->Signal(SIGKILL);  // --kill-child ends dockerd
    daemon_->Wait(std::chrono::seconds(20));
    log_ = daemon_->Err();
    daemon_.reset();
  }

  const std::string& Log() const { return log_; }

 private:
  // Stops what runs, then removes the cgroup folders, the namespace, the folder.
  void Remove() {
    Stop();
    for (const auto& base : CgroupRoots()) RemoveCgroup(base + "/" + cgroup_);
    if (netns_made_) Run("/usr/sbin/ip", {"netns", "del", netns_});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::vector<std::string> CgroupRoots() {
    std::vector<std::string> out{"/sys/fs/cgroup"};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) out.push_back(e.path().string());
    }
    return out;
  }
  // Cgroup folders go bottom-up with rmdir (their files cannot be unlinked).
  static void RemoveCgroup(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec) || std::filesystem::is_symlink(path, ec)) return;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) RemoveCgroup(e.path().string());
    }
    ::rmdir(path.c_str());
  }

  std::map<std::string, std::string> Env() const {
    return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", dir_}, {"DOCKER_CONFIG", dir_ + "/cli"}};
  }
  Outcome Run(const std::string& path, const std::vector<std::string>& args) {
    Proc p(path, args, Env(), "");
    Outcome o;
    o.status = p.Wait(std::chrono::seconds(120));
    o.out = p.Out();
    o.err = p.Err();
    return o;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static std::string Tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

  std::string dir_, netns_, cgroup_;
  bool netns_made_ = false;
  std::unique_ptr<Proc> daemon_;
  std::vector<std::string> containers_, networks_;
  std::string log_;
};

}  // namespace tests
