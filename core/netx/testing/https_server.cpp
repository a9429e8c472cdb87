#include "core/netx/testing/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quillon::netx::testing {
namespace {

// ASCII comparison without regard to case. Bytes are cast to unsigned char first, as tolower
// requires.
bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Setup failures throw, so a test whose server or certificate cannot be built fails at
// construction.
[[noreturn]] void Die(const char* what) { throw std::runtime_error(what); }

std::string PemOf(X509* x) {
  // The pointer from BIO_get_mem_data points into the BIO's buffer, so the text is copied out
  // before BIO_free.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string PemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The context names issuer and subject because the "hash" subject key identifier and the
// "keyid:always" authority key identifier are computed from them.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) Die("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* x = X509_new();
  // Version value 2 means X.509 version 3, the version that carries the extensions added later.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from one hour before creation to one day after it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return x;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // mutable so the const Issue can advance it. The CA takes serial 1, and the pre-increment gives
  // the first leaf 3, the next 4.
  mutable long serial = 2;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  if (impl_->key == nullptr) Die("ca key");
  impl_->cert = NewCert(impl_->key, "Test Authority", 1);
  // Self-signed: the issuer is its own subject, and the certificate is signed below with its own
  // key.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  if (X509_sign(impl_->cert, impl_->key, EVP_sha256()) == 0) Die("ca sign");
  ca_pem_ = PemOf(impl_->cert);
}

TestCA::~TestCA() = default;

KeyPair TestCA::Issue(const std::vector<std::string>& dns_names) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("leaf key");
  // The CN is the first name, or "leaf" when no names are given.
  X509* x = NewCert(key, dns_names.empty() ? "leaf" : dns_names.front().c_str(), ++impl_->serial);
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  AddExt(x, impl_->cert, NID_subject_alt_name, san);
  AddExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, impl_->cert, NID_ext_key_usage, "serverAuth");
  AddExt(x, impl_->cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(x, impl_->key, EVP_sha256()) == 0) Die("leaf sign");
  // Only PEM text leaves this function; the key and certificate objects are freed here.
  KeyPair kp{PemOf(x), PemOf(key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return kp;
}

// Returns the first match, or an empty string. An empty value and a missing header look the same
// here, and HasHeader tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return v;
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return IEq(h.first, name); });
}

// Loops over partial writes. Over plain TCP, MSG_NOSIGNAL keeps a vanished peer from raising
// SIGPIPE. Returns false on the first failed write.
bool Conn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = ssl_ != nullptr ? SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()))
                            : static_cast<int>(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body) {
  // The reason phrase is always "X". Content-Length is added from the body unless the caller gave
  // one.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool has_len = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    if (IEq(k, "Content-Length")) has_len = true;
  }
  if (!has_len) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close matches Serve, which handles a single request per connection and then closes
  // it.
  out += "Connection: close\r\n\r\n";
  out += body;
  return Write(out);
}

bool Conn::WaitStop(std::chrono::milliseconds d) {
  // True once the server is stopping, false when d passes first. The destructor's notify_all is
  // what wakes it.
  std::unique_lock lock(server_->mu_);
  return server_->cv_.wait_for(lock, d, [&] { return server_->stopping_; });
}

void Conn::Reset() {
  // Linger on with zero time makes the close in finish send a reset instead of an orderly end.
  // reset_ also makes finish skip the TLS close_notify.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  reset_ = true;
}

Server::Server(Mode mode, KeyPair cert, Handler handler)
    : mode_(mode), cert_(std::move(cert)), handler_(std::move(handler)) {
  // A client hanging up must be a failed write here, as in every program of the product.
  signal(SIGPIPE, SIG_IGN);
  if (mode_ == Mode::kTLS) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert_.key_pem.data(), static_cast<int>(cert_.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (x == nullptr || k == nullptr || SSL_CTX_use_certificate(ctx, x) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, k) != 1)
      Die("server cert");
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey keep their own references, so the parsed
    // copies are freed here.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    ctx_ = ctx;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 64) != 0)
    Die("listen");
  socklen_t len = sizeof sa;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // The acceptor polls this pipe too, so the destructor can wake it while it waits in poll.
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) Die("pipe");
  // Started only after every field is set, because the acceptor reads them at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting down live sockets makes handler threads blocked in reads or writes return, so they
    // can be joined.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  (void)!write(stop_pipe_[1], "x", 1);
  // The acceptor is joined first: once it has returned, threads_ no longer grows while it is being
  // joined.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<HttpRequest> Server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Waits without a timeout; a failed poll is simply retried.
    if (poll(p, 2, -1) < 0) continue;
    // The stop pipe wins over a pending connection.
    if (p[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the stop check, so a connection accepted during shutdown still counts.
    connections_++;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  Conn c;
  c.server_ = this;
  c.fd_ = fd;
  SSL* ssl = nullptr;
  // Frees TLS state, removes fd from open_fds_ before closing it so the destructor never shuts
  // down a number the system has reused, then closes.
  auto finish = [&] {
    if (ssl != nullptr) {
      if (!c.reset_) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    {
      std::lock_guard lock(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    close(fd);
  };
  // kSilent accepts TCP and says nothing until the server stops, or for at most ten minutes.
  if (mode_ == Mode::kSilent) {
    c.WaitStop(std::chrono::minutes(10));
    finish();
    return;
  }
  if (mode_ == Mode::kTLS) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as a client rejecting the certificate, closes the connection with
    // no request recorded.
    if (SSL_accept(ssl) != 1) {
      finish();
      return;
    }
    c.ssl_ = ssl;
  }
  auto read_some = [&](char* buf, size_t n) -> int {
    return ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : static_cast<int>(recv(fd, buf, n, 0));
  };
  std::string data;
  char buf[4096];
  size_t end;
  // Reads until the blank line that ends the head; bytes after it belong to the body.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = read_some(buf, sizeof buf);
    if (n <= 0) {
      // A client that is not speaking HTTP over this mode still gets an answer, as a real
      // plain-text server would give one.
      if (mode_ == Mode::kPlain && !data.empty()) c.Write("HTTP/1.1 400 Bad Request\r\n\r\n");
      finish();
      return;
    }
    data.append(buf, static_cast<size_t>(n));
    // A request line starts with a letter. A TLS handshake, or any binary start, gets an immediate
    // 400 in plain mode.
    if (mode_ == Mode::kPlain && !data.empty() && !std::isalpha(static_cast<unsigned char>(data[0]))) {
      c.Write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      finish();
      return;
    }
  }
  HttpRequest req;
  std::string_view head(data.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // The request line is split at its first two spaces: "GET /r/3 HTTP/1.1" gives method "GET" and
  // target "/r/3".
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos && line_end < head.size()) {
    size_t next = head.find("\r\n", line_end + 2);
    std::string_view line = head.substr(
        line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
    // A header line is split at its first colon and leading spaces are dropped from the value.
    // Lines without a colon are skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    line_end = next;
  }
  // Body bytes read along with the head are kept first.
  req.body = data.substr(end + 4);
  // A missing Content-Length makes atoll("") give 0, so only the bytes already read are kept. A
  // connection that ends early leaves a short body.
  size_t want = static_cast<size_t>(std::atoll(req.Header("Content-Length").c_str()));
  while (req.body.size() < want) {
    int n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  Handler h;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so requests() shows it even while the handler is still
    // holding the connection.
    requests_.push_back(req);
    // Copied under mu_, so a SetHandler call only affects connections that reach this point later.
    h = handler_;
  }
  // Without a handler the request is only recorded, and the connection closes with no answer.
  if (h) h(req, c);
  finish();
}

// Each call is counted in dials, when given, even one that fails. The network argument is ignored.
netx::DialFunc DialTo(std::map<std::string, int> ports, std::shared_ptr<std::atomic<int>> dials) {
  return [ports = std::move(ports), dials](const Context&, std::string_view,
                                           std::string_view address) -> Result<std::string> {
    if (dials) (*dials)++;
    std::string host(address.substr(0, address.rfind(':')));
    auto it = ports.find(host);
    if (it == ports.end()) return Fail("test dial: no server for " + host);
    return "127.0.0.1:" + std::to_string(it->second);
  };
}

}  // namespace quillon::netx::testing
