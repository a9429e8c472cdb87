#pragma once
// A scriptable HTTPS server on 127.0.0.1 for tests, with certificates made at test time. Handlers
// write raw bytes, so a test can answer with any status, cut a body short, stall or reset.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/netx/netx.h"

namespace quillon::netx::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A throw-away certificate authority.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  const std::string& pem() const { return ca_pem_; }
  // A server certificate for these DNS names (and 127.0.0.1), signed by this authority.
  KeyPair Issue(const std::vector<std::string>& dns_names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // first value, case-insensitive; "" if absent
  bool HasHeader(std::string_view name) const;
};

class Server;

// One accepted connection, handed to the handler once the request has been read.
class Conn {
 public:
  bool Write(std::string_view bytes);
  // Writes a whole response with Content-Length (unless headers already name a length).
  bool Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body);
  // Waits up to d; returns early (true) when the server is stopping.
  bool WaitStop(std::chrono::milliseconds d);
  // Drops the connection with a TCP reset.
  void Reset();

 private:
  friend class Server;
  Server* server_ = nullptr;
  int fd_ = -1;
  void* ssl_ = nullptr;
  bool reset_ = false;
};

using Handler = std::function<void(const HttpRequest&, Conn&)>;

class Server {
 public:
  enum class Mode {
    kTLS,     // TLS, request read, then the handler
    kPlain,   // plain HTTP, same handler
    kSilent,  // accepts the connection and never says anything
  };
  Server(Mode mode, KeyPair cert, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::vector<HttpRequest> requests() const;
  int connections() const { return connections_.load(); }
  void SetHandler(Handler h);

 private:
  friend class Conn;
  void AcceptLoop();
  void Serve(int fd);

  Mode mode_;
  KeyPair cert_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A Dial function that sends each allowed host to 127.0.0.1 on the mapped port, and counts calls.
netx::DialFunc DialTo(std::map<std::string, int> ports, std::shared_ptr<std::atomic<int>> dials = nullptr);

}  // namespace quillon::netx::testing
