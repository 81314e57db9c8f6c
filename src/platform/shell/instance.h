// Single instance of the agent per data folder. The first start takes an exclusive lock on
// `instance.lock` in the folder and listens on `instance.sock` beside it (mode 0600, peers of
// another user refused); a later start finds the lock taken, hands its arguments and working
// folder to the holder over the socket and ends. The lock, not the socket, decides who is first:
// the kernel drops it with the process however that ends, so a socket file left by a killed
// agent is known to be stale, and two starts at the same instant cannot both win. Paths of any
// length work: the socket is reached through a descriptor of its folder when its full path does
// not fit a socket address.
//
// A hand-over on the socket: a 4-byte big-endian length, then that many bytes of JSON
// {"args": [texts], "cwd": text}; the answer is one line, "ok" or "error: <why>".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base.h"

namespace shell {

// The largest hand-over message either side accepts, in bytes of its JSON text.
inline constexpr size_t kMaxHandOver = size_t{16} << 20;

// The socket's path in the data folder.
std::filesystem::path instance_socket(const std::filesystem::path& data_dir);
// The lock beside the socket: "instance.lock" for "instance.sock".
std::filesystem::path instance_lock(const std::filesystem::path& socket);

// Sends the arguments and the working folder to the instance listening on the socket. Succeeds
// only when it confirmed receipt. Fails when none listens, when the message is larger than
// kMaxHandOver (refused before connecting), when the instance refuses it, or when it stops
// reading or answering for ten seconds.
Result<void> hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args,
                       const std::string& cwd);

// Called for each hand-over from a later start, on the listener's own thread.
using InstanceCallback =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class InstanceServer {
 public:
  // Takes the lock and listens on the socket. Fails when another live process holds the lock.
  // Holding it proves that a socket file already there is stale; it is replaced.
  static Result<std::unique_ptr<InstanceServer>> listen(const std::filesystem::path& socket,
                                                        InstanceCallback callback = {});
  // Stops serving, removes the socket file and then gives up the lock.
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Sets the receiver of hand-overs. Those that arrived while there was none (they were answered
  // "ok" at once) reach it now, in their order. The callback runs under the server's lock and
  // must not call back into the server.
  void set_callback(InstanceCallback callback);

 private:
  friend Result<std::unique_ptr<InstanceServer>> claim(const std::filesystem::path&,
                                                       const std::vector<std::string>&,
                                                       const std::string&,
                                                       std::chrono::milliseconds);
  struct Handles;
  // listen without the callback; nullptr when another process holds the lock.
  static Result<std::unique_ptr<InstanceServer>> take(const std::filesystem::path& socket);
  explicit InstanceServer(std::unique_ptr<Handles> handles);
  void serve();
  void handle(int client);
  void deliver(std::vector<std::string> args, std::string cwd);

  std::unique_ptr<Handles> h_;
  std::mutex mu_;
  InstanceCallback cb_;
  std::vector<std::pair<std::vector<std::string>, std::string>> early_;
  std::thread thread_;
};

// The single-instance step of a start: either this process becomes the instance (a server comes
// back, listening, keeping hand-overs for set_callback) or the running instance took args and
// cwd (nullptr comes back). An instance that holds the lock but does not listen yet (it is just
// starting, or just ending) is retried for up to `patience`. An error means neither happened:
// the caller must not go on as a second instance.
Result<std::unique_ptr<InstanceServer>> claim(
    const std::filesystem::path& socket, const std::vector<std::string>& args,
    const std::string& cwd, std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace shell
