// RozFileServer: a model hub on 127.0.0.1 that serves model files from disk,
// for the download benchmark.
//
// It answers the routes a download uses, the way the hub does:
//   GET /api/models/<id>[?...]           the model information document
//   GET /<id>/resolve/<rev>/<name>       a small file: 200 with its bytes;
//                                        a large-file-storage file: 302 to
//                                        /cdn/<id>/<name> on the same server
//   GET /cdn/<id>/<name>                 the file's bytes, sent with sendfile
// File bodies honour "Range: bytes=a-" and "bytes=a-b" (206 with
// Content-Range; 416 beyond the end). Connections are kept alive until the
// client closes them or asks for "Connection: close". Anything else is 404.
//
// The server listens from construction until destruction on a port the system
// picks, one thread per connection. Counters of requests by route let a caller
// see how many requests a download made. A hub that answers late holds its
// answers to ranges of files (hold_ranges) before it sends them. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct ServedFile {
  std::string name;            // path inside the repository
  std::filesystem::path path;  // where its bytes are
  uint64_t size = 0;
  std::string sha256;  // lowercase hex
  bool large = false;  // listed with an LFS record and redirected to /cdn
};

struct ServedModel {
  std::string id;  // "owner/name"
  std::string sha;
  std::vector<ServedFile> files;
};

struct RequestCounts {
  uint64_t info = 0;
  uint64_t resolve = 0;
  uint64_t cdn = 0;
  uint64_t other = 0;
  uint64_t connections = 0;
  uint64_t ranges = 0;  // file bodies asked for with a Range header
  uint64_t total() const { return info + resolve + cdn + other; }
};

class RozFileServer {
 public:
  explicit RozFileServer(std::vector<ServedModel> models);
  RozFileServer(const RozFileServer&) = delete;
  RozFileServer& operator=(const RozFileServer&) = delete;
  ~RozFileServer();

  // False when the socket could not be set up (then nothing is served).
  bool listening() const { return listen_fd_ >= 0; }
  std::string base_url() const;
  int port() const { return port_; }

  RequestCounts counts() const;
  void reset_counts();

  // From now on a file body asked for with a Range header is sent `hold`
  // after its request came (zero: at once, as from construction). The
  // destructor ends the waits.
  void hold_ranges(std::chrono::milliseconds hold);

 private:
  struct Counters {
    std::atomic<uint64_t> info{0}, resolve{0}, cdn{0}, other{0}, connections{0}, ranges{0};
  };

  // Waits `hold_` (or until the server stops): false when it stopped.
  bool wait_out_hold();

  void accept_loop();
  void serve_connection(int fd);

  std::map<std::string, ServedModel> models_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;          // guarded by mu_
  std::vector<std::thread> handlers_;  // guarded by mu_
  std::condition_variable stopped_cv_;
  std::chrono::milliseconds hold_{0};  // guarded by mu_
  Counters counters_;
};

}  // namespace bench
