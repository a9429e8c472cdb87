#pragma once
// The shell's requests with their reply deadlines, and the answers to a child's requests. The lines
// are core/protocol's parent lines (protocol::ParentWriter), each held in a WipedLine.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "shell/ipc/line.h"

namespace quillon::ipc::envelope {

// The reply limit of a method sent to a child: the method catalogue's timeout, 5 s for any other.
std::chrono::seconds default_timeout(std::string_view method);

// Sends one request and waits for its outcome until `limit` has passed on the monotonic clock (a
// limit too large to add to the clock waits for ever). `params` is only read.
RpcResult send_request(RpcConnection& conn, std::string_view method, const json::Value& params,
                       std::chrono::nanoseconds limit);
// send_request with default_timeout(method).
RpcResult request(RpcConnection& conn, std::string_view method, const json::Value& params);
// Removes a request that will not wait for its reply any more.
void forget_request(RpcConnection& conn, std::uint64_t id);

WipedLine request_line(std::uint64_t id, std::string_view method, const json::Value& params);
// The answer to a child's request.
WipedLine result_line(std::string_view id, const json::Value& result);
// `id` nothing writes null.
WipedLine error_response(std::optional<std::string_view> id, const protocol::Error& err);

// The body of an "ipc-request" thread: answers one child request through the handler.
void write_message(std::shared_ptr<RpcConnection> conn, std::string method, json::Value params,
                   std::string id);

}  // namespace quillon::ipc::envelope
