// The 27 page commands and their dispatch. The desktop hands every page call to `invoke_handler`
// on the main thread. Before any command runs, the call must come from the application's own pages
// (the origin), from a page window (the label), from a window the configuration grants that
// command, and with arguments of the declared types; each refusal is a plain text. The command then
// checks its window again itself, and does its work: in memory at once, or on the blocking pool
// when it waits on something. Its answer is its result, or its CommandError as the rejection.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "shell/config/config.h"
#include "shell/host/host.h"
#include "shell/pages/services.h"

namespace quillon::pages {

// Threads for work that waits: started on demand up to `max_threads`, named "page-work"; work
// beyond that queues. Work once started runs to its end, whoever still waits for it.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // False when no thread could take the work now or later.
  bool submit(std::function<void()> work);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The 27 command names, in table order.
std::span<const std::string_view> command_names();

// The first step of every command: the calling window must be one of `allowed`, compared in order
// and exactly.
std::optional<CommandError> check_window(PageKind caller, std::span<const PageKind> allowed);

// A request to the engine for a command; a failure becomes the page's CommandError (timeout,
// closed, too_large, not_implemented, or the engine's own kind and sentence).
CommandResult engine_request(supervisor::EngineHandle& engine, std::string_view method,
                             const json::Value& params);

// config_set's filter of one block: an object with at least one member, each named in `allowed`
// and passing that member's check.
struct AllowedMember {
  std::string_view name;
  bool (*accepts)(const json::Value&);
};
bool check_changes(const json::Value& block, std::span<const AllowedMember> allowed);
// The whole filter; none when the changes may go to the engine.
std::optional<CommandError> filter_changes(const json::Value& changes);

// The address open_link opens: the page's text parsed, checked (https, no user name or password,
// no port but 443, a host of the allow-list) and written anew from its parts; none when refused.
std::optional<std::string> checked_link(std::string_view url);

// The chosen folder as a local path: a path, or a "file://" address of this machine; none when it
// names no local folder.
std::optional<std::string> local_folder(std::string_view choice);

class Dispatcher {
 public:
  // `grants` is the configuration's access list, the framework's layer of the window check.
  Dispatcher(shell_config::GeneratedContext grants, std::shared_ptr<Managed> managed,
             std::shared_ptr<BlockingPool> pool);
  // On the main thread; never blocks. `reply` is called exactly once, from any thread.
  void invoke(host::CommandCall call, host::CommandReply reply);

 private:
  shell_config::GeneratedContext grants_;
  std::shared_ptr<Managed> managed_;
  std::shared_ptr<BlockingPool> pool_;
};

// The desktop's command handler over a dispatcher.
host::CommandHandler invoke_handler(std::shared_ptr<Dispatcher> dispatcher);

}  // namespace quillon::pages
