#pragma once
// Envelopes of the shell's line protocol: the outgoing line forms, requests with their reply
// deadlines, and the answers to a child's requests.
//
// Lines are compact JSON with the members of every object in ascending byte order of their keys,
// only '"', '\\' and control characters escaped, numbers that are not finite written as null, and
// one "\n" at the end.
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

RpcError error_object(std::int64_t code, std::string_view kind, std::string_view message);

// Sends one request and waits for its outcome until `limit` has passed on the monotonic clock (a
// limit too large to add to the clock waits for ever). `params` is only read.
RpcResult send_request(RpcConnection& conn, std::string_view method, const json::Value& params,
                       std::chrono::nanoseconds limit);
// send_request with default_timeout(method).
RpcResult request(RpcConnection& conn, std::string_view method, const json::Value& params);
// Removes a request that will not wait for its reply any more.
void forget_request(RpcConnection& conn, std::uint64_t id);

// {"id","jsonrpc","method","params"} as a line.
WipedLine request_line(std::uint64_t id, std::string_view method, const json::Value& params);
// {"id","jsonrpc","result"} as a line, for a child's request.
WipedLine result_line(std::string_view id, const json::Value& result);
// {"error":{"code","data","message"},"id","jsonrpc"} as a line; `id` nothing writes null. The
// data is the error's data when it is an object (else {}) with "kind" set to the error's kind.
WipedLine error_response(const std::optional<std::string>& id, const RpcError& err);

// The body of an "ipc-request" thread: answers one child request through the handler.
void write_message(std::shared_ptr<RpcConnection> conn, std::string method, json::Value params,
                   std::string id);

}  // namespace quillon::ipc::envelope
