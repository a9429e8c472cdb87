/*
 * Implements the shell's side of request and reply: it writes request, result and error lines in
 * the parent format into WipedLines and pairs each sent request with its reply. send_request
 * registers a ReplySlot under a fresh id before the line is queued, so even a fast reply finds it,
 * then waits on the slot. The reader thread fills the slot, and close drops it. write_message
 * works in the other direction: it answers one child request on its own thread and then gives back
 * that request's in-flight count.
 */
#include "shell/ipc/envelope.h"

#include <utility>

#include "common/zeroize/zeroize.h"
#include "core/protocol/message.h"

namespace quillon::ipc::envelope {

std::chrono::seconds default_timeout(std::string_view method) {
  for (const protocol::MethodSpec& m : protocol::Catalog()) {
    // Only a request that the catalogue sends to the child, with a positive timeout, gets its own
    // limit; notifications, other directions and a zero timeout all get 5 s.
    if (m.Name == method && m.Dir == "to_child" && !m.Notification && m.TimeoutSeconds > 0) {
      return std::chrono::seconds(m.TimeoutSeconds);
    }
  }
  return std::chrono::seconds(5);
}

WipedLine request_line(std::uint64_t id, std::string_view method, const json::Value& params) {
  json::Writer w = protocol::ParentWriter(kLineCapacity);
  protocol::WriteParentRequest(w, id, method, params);
  return WipedLine(w.Take());
}

WipedLine result_line(std::string_view id, const json::Value& result) {
  json::Writer w = protocol::ParentWriter(kLineCapacity);
  protocol::WriteParentResult(w, id, result);
  return WipedLine(w.Take());
}

WipedLine error_response(std::optional<std::string_view> id, const protocol::Error& err) {
  json::Writer w = protocol::ParentWriter(kLineCapacity);
  protocol::WriteParentError(w, id, err);
  return WipedLine(w.Take());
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
    // The closed check and the insert share pending_mu with close, which swaps pending out under
    // that lock after setting closed, so a slot is either refused here or dropped there.
    std::lock_guard lock(conn.pending_mu);
    if (conn.closed.load()) return Fail(RpcError::closed());
    conn.pending.emplace(id, slot);
  }
  // A line that cannot be queued takes its slot out of pending, so no entry outlives the call.
  if (auto sent = line::send_line(conn, request_line(id, method, params)); !sent) {
    forget_request(conn, id);
    return Fail(sent.error());
  }
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  std::optional<Clock::time_point> deadline;
  // Adding limit to now could overflow the clock; a limit beyond its range leaves no deadline, and
  // the wait never ends on time alone.
  if (limit <= Clock::time_point::max() - now)
    deadline = now + std::chrono::duration_cast<Clock::duration>(limit);
  bool dropped = false;
  // An outcome that arrived is returned even if the deadline has passed.
  if (std::optional<RpcResult> outcome = slot->wait(deadline, dropped)) return std::move(*outcome);
  // A dropped slot has already been taken out of pending by close, so only the timeout path has to
  // remove its entry.
  if (dropped) return Fail(RpcError::closed());
  forget_request(conn, id);
  return Fail(RpcError::timeout());
}

RpcResult request(RpcConnection& conn, std::string_view method, const json::Value& params) {
  return send_request(conn, method, params, default_timeout(method));
}

void write_message(std::shared_ptr<RpcConnection> conn, std::string method, json::Value params,
                   std::string id) {
  // The handler runs on this request's own thread, so a slow answer holds up only this request.
  RpcResult outcome = conn->handler->on_request(method, params);
  WipedLine line;
  if (outcome) {
    line = result_line(id, *outcome);
    // The result and the params are wiped once the line holds their text.
    zeroize::zeroize_json(*outcome);
  } else if (const RpcError e = rpc_error_of(outcome.error()); e.variant == RpcError::Variant::Remote) {
    line = error_response(id, e.error);
  } else {
    line = error_response(id, protocol::Make(protocol::KindInternalError));
  }
  zeroize::zeroize_json(params);
  // A refusal (closed, too large) leaves the child to its own time limit.
  (void)line::send_line(*conn, std::move(line));
  // The count taken in child_request is given back only after the answer has been queued, so the
  // cap covers requests that are still being answered.
  conn->requests_in_flight.fetch_sub(1);
}

}  // namespace quillon::ipc::envelope
