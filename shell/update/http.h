#pragma once
// The updater's guarded HTTPS client: the release manifest, the update archive and the speech-model
// catalog come through it and through nothing else. An address outside the allow-list is refused
// before any connection, redirects stay inside the same list (at most four), every body has a cap,
// and every failure is one of a few named kinds that the orchestrator logs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "core/netx/netx.h"
#include "shell/update/update.h"

namespace quillon::update {

// Built once, read by every fetch and every redirect check.
struct FetchRules {
  std::vector<std::string> hosts;  // as host_list gives them
  std::uint16_t port = 443;
  bool https_only = true;
};

// What the transport needs beyond the rules. The defaults are the shipped ones; tests reach a local
// server through `dial` with their own authority and shorten the waits.
struct Transport {
  netx::DialFunc dial;
  std::optional<std::string> root_cas;  // PEM; none: the system's trust store
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
};

// One client per operation; never shared between threads.
struct Client {
  FetchRules rules;
  std::chrono::milliseconds total;
  netx::Client net;
};

// Fails only with Network.
Result<Client> http_client(const FetchRules& rules, std::chrono::seconds total_timeout,
                           const Transport& transport = {});

namespace http {

inline constexpr std::string_view kUserAgent = "Brindle-updater";

// Each host trimmed of trailing "." and with ASCII letters lower-cased.
std::vector<std::string> host_list(const std::vector<std::string>& hosts);

// Pure: the address against the rules, without any connection. An address that does not parse is
// refused as a scheme it cannot carry.
std::optional<Refusal> check_url(const FetchRules& rules, std::string_view url);

// Body (at most `cap` bytes), no content (204), or the failure. Blocks until the transfer ends.
Result<std::optional<std::string>> get(const Client& client, const FetchRules& rules, std::string_view url,
                                       std::size_t cap);

// A failed exchange as Timeout, Redirect, Connect or Network; `timed_out` says that the request's
// total time ran out.
FetchError classify_error(const Error& err, bool timed_out);

// For a redirect to `target` when `requested` addresses (the first included) were already asked
// for: follow (nothing) or the refusal's message.
std::optional<std::string> redirect_policy(const FetchRules& rules, std::string_view target, int requested);

}  // namespace http
}  // namespace quillon::update
