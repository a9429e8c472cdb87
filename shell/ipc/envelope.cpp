#include "shell/ipc/envelope.h"

#include <utility>

#include "core/protocol/message.h"
#include "shell/keys/zeroize.h"

namespace quillon::ipc::envelope {
namespace {

json::Writer line_writer() {
  return json::Writer(json::Writer::Options{.minimal_escaping = true,
                                            .sort_keys = true,
                                            .nonfinite_as_null = true,
                                            .wipe_on_grow = true,
                                            .initial_capacity = kLineCapacity});
}

WipedLine finish(json::Writer& w) {
  w.Append("\n");
  return WipedLine(w.Take());
}

}  // namespace

std::chrono::seconds default_timeout(std::string_view method) {
  for (const protocol::MethodSpec& m : protocol::Catalog()) {
    if (m.Name == method && m.Dir == "to_child" && !m.Notification && m.TimeoutSeconds > 0) {
      return std::chrono::seconds(m.TimeoutSeconds);
    }
  }
  return std::chrono::seconds(5);
}

RpcError error_object(std::int64_t code, std::string_view kind, std::string_view message) {
  return RpcError::remote(code, std::string(message), std::string(kind));
}

WipedLine request_line(std::uint64_t id, std::string_view method, const json::Value& params) {
  json::Writer w = line_writer();
  w.BeginObject().Key("id").Uint(id).Key("jsonrpc").String("2.0").Key("method").String(method);
  w.Key("params").Write(params).EndObject();
  return finish(w);
}

WipedLine result_line(std::string_view id, const json::Value& result) {
  json::Writer w = line_writer();
  w.BeginObject().Key("id").String(id).Key("jsonrpc").String("2.0").Key("result").Write(result).EndObject();
  return finish(w);
}

WipedLine error_response(const std::optional<std::string>& id, const RpcError& err) {
  json::Value data = json::Value::Object();
  if (err.data.IsObject()) {
    for (const json::Member& m : err.data.Members()) {
      if (m.key != "kind") data.MutableMembers().push_back(m);
    }
  }
  data.MutableMembers().push_back(json::Member{"kind", json::Value::String(err.kind)});
  json::Writer w = line_writer();
  w.BeginObject().Key("error").BeginObject().Key("code").Int(err.code).Key("data").Write(data);
  w.Key("message").String(err.message).EndObject().Key("id");
  if (id) {
    w.String(*id);
  } else {
    w.Null();
  }
  w.Key("jsonrpc").String("2.0").EndObject();
  keys::zeroize_json(data);
  return finish(w);
}

void forget_request(RpcConnection& conn, std::uint64_t id) {
  std::lock_guard lock(conn.pending_mu);
  conn.pending.erase(id);
}

RpcResult send_request(RpcConnection& conn, std::string_view method, const json::Value& params,
                       std::chrono::nanoseconds limit) {
  const std::uint64_t id = conn.next_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(conn.pending_mu);
    if (conn.closed.load()) return std::unexpected(RpcError::closed());
    conn.pending.emplace(id, slot);
  }
  if (auto sent = line::send_line(conn, request_line(id, method, params)); !sent) {
    forget_request(conn, id);
    return std::unexpected(sent.error());
  }
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (limit <= Clock::time_point::max() - now)
    deadline = now + std::chrono::duration_cast<Clock::duration>(limit);
  bool dropped = false;
  if (std::optional<RpcResult> outcome = slot->wait(deadline, dropped)) return std::move(*outcome);
  if (dropped) return std::unexpected(RpcError::closed());
  forget_request(conn, id);
  return std::unexpected(RpcError::timeout());
}

RpcResult request(RpcConnection& conn, std::string_view method, const json::Value& params) {
  return send_request(conn, method, params, default_timeout(method));
}

void write_message(std::shared_ptr<RpcConnection> conn, std::string method, json::Value params,
                   std::string id) {
  RpcResult outcome = conn->handler->on_request(method, params);
  WipedLine line;
  if (outcome) {
    line = result_line(id, *outcome);
    keys::zeroize_json(*outcome);
  } else if (outcome.error().variant == RpcError::Variant::Remote) {
    line = error_response(id, outcome.error());
  } else {
    line = error_response(
        id, error_object(protocol::CodeOf("internal_error"), "internal_error", "Internal error."));
  }
  keys::zeroize_json(params);
  // A refusal (closed, too large) leaves the child to its own time limit.
  (void)line::send_line(*conn, std::move(line));
  conn->requests_in_flight.fetch_sub(1);
}

}  // namespace quillon::ipc::envelope
