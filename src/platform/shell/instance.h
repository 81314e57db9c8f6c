// Single instance of the agent per user: the first process listens on a Unix socket in the data
// folder (mode 0600, peers of another user refused); a later start hands its arguments and
// working folder to it and ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base.h"

namespace shell {

// The socket's path in the data folder.
std::filesystem::path instance_socket(const std::filesystem::path& data_dir);

// Sends the arguments and the working folder to a running instance. True only when one took
// them (it answered); false when none listens or it did not answer within two seconds.
bool hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args,
               const std::string& cwd);

// Called on the listener's own thread for each hand-over from a second start.
using InstanceCallback =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class InstanceServer {
 public:
  // Listens on the socket. Fails when another live instance already listens there; a stale
  // socket file left by a crashed process is replaced.
  static Result<std::unique_ptr<InstanceServer>> listen(const std::filesystem::path& socket,
                                                        InstanceCallback callback);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  InstanceServer(int fd, std::filesystem::path path, InstanceCallback cb);
  void serve();
  void handle(int client);

  int fd_;
  int wake_[2];
  std::filesystem::path path_;
  InstanceCallback cb_;
  std::thread thread_;
};

}  // namespace shell
