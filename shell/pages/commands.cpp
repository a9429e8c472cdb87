/*
 * Serves the commands that application pages call: Dispatcher::invoke checks the caller's origin,
 * the command name, the window label, the configured grants, the services the command needs and
 * its declared arguments, then runs the command's body from a fixed table. Bodies that would block
 * hand their work to a BlockingPool, a small thread pool that grows on demand, and answer through
 * the reply when that work returns; refusals and quick answers reply at once. Argument values are
 * wiped after every call. Shared checks for windows, settings changes, engine errors, links and
 * chosen folders sit alongside the bodies that use them.
 */
#include "shell/pages/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/text/utf8.h"
#include "common/thread/thread.h"
#include "common/zeroize/zeroize.h"
#include "core/config/languages.h"

namespace quillon::pages {

using eventlog::Level;
using json::Value;

// ---------------------------------------------------------------------------------------------
// The blocking pool.

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  // threads counts live worker threads and idle those waiting in loop; submit compares idle with
  // the queue length to decide whether another thread is needed, never going past max_threads.
  std::size_t threads = 0, idle = 0, max_threads = 1;
  bool stop = false;

  // Each worker thread runs this until stop is set and the queue is empty; queued work is still
  // run after stop, so the destructor never drops pending jobs. The lock is released around each
  // job so submit and the other threads can proceed.
  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      --idle;
      if (queue.empty()) {
        --threads;
        return;
      }
      auto work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      // Dropping the job here destroys its captures, such as shared pointers, before the lock is
      // retaken rather than while holding it.
      work = nullptr;
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  // Zero is read as one, so the pool can always start at least one thread.
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  // Only raises stop and wakes every thread; each thread holds its own shared_ptr to State, so
  // threads outlive the pool, drain the queue and then exit.
  std::lock_guard lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
}

bool BlockingPool::submit(std::function<void()> work) {
  std::lock_guard lock(state_->mu);
  if (state_->stop) return false;
  // A new thread starts only when idle threads cannot cover what is already queued: with 1 idle
  // thread and 1 queued job, 1 <= 1 starts another (up to max_threads), so the new job does not
  // wait behind the first.
  if (state_->idle <= state_->queue.size() && state_->threads < state_->max_threads) {
    try {
      // The threads hold the state, not the pool: work still running when the pool goes finishes.
      NamedThread("page-work", [s = state_] { s->loop(); }).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      // If a thread cannot be started but one already exists, the work is queued for it; with no
      // thread at all it could never run, so submit refuses.
      if (state_->threads == 0) return false;
    }
  }
  state_->queue.push_back(std::move(work));
  state_->cv.notify_one();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Checks shared by the commands.

std::optional<CommandError> check_window(PageKind caller, std::span<const PageKind> allowed) {
  // The caller is matched by its page label against each allowed kind's label; an empty allowed
  // list refuses every caller.
  const std::string_view label = page_label(caller);
  for (PageKind kind : allowed) {
    const std::string_view want = page_label(kind);
    if (want.size() == label.size() && want == label) return std::nullopt;
  }
  return page_error(kNotAllowedKind, kNotAllowed);
}

CommandResult engine_request(supervisor::EngineHandle& engine, std::string_view method, const Value& params) {
  // A success passes through; a failure becomes a page error whose kind names the transport
  // failure or, for a remote error, the engine's own kind, falling back to "internal_error" when
  // the engine gave none. The message always comes from engine_error_text.
  auto r = engine.request(method, params);
  if (r) return std::move(*r);
  using V = ipc::RpcError::Variant;
  const ipc::RpcError e = ipc::rpc_error_of(r.error());
  const std::string text = ipc::engine_error_text(e);
  switch (e.variant) {
    case V::Timeout:
      return std::unexpected(page_error("timeout", text));
    case V::Closed:
      return std::unexpected(page_error("closed", text));
    case V::TooLarge:
      return std::unexpected(page_error("too_large", text));
    case V::Remote:
      break;
  }
  const std::string& kind = e.error.Kind;
  return std::unexpected(page_error(kind.empty() ? "internal_error" : kind, text));
}

namespace {

// Type checks for the settings a page may change inside the ui and summary blocks; the text
// settings also take null.
bool is_bool(const Value& v) { return v.IsBool(); }
bool is_text_or_null(const Value& v) { return v.IsString() || v.IsNull(); }

constexpr AllowedMember kUiMembers[] = {
    {"ask_before_recording", is_bool}, {"consent_language", is_text_or_null}, {"check_updates", is_bool}};
constexpr AllowedMember kSummaryMembers[] = {{"automatic", is_bool}, {"default_model", is_text_or_null}};

}  // namespace

// Accepts a non-empty object whose every member names an allowed setting and holds a type that
// setting accepts; an unknown name leaves ok false. If a name were listed twice in allowed, the
// last entry would decide.
bool check_changes(const Value& block, std::span<const AllowedMember> allowed) {
  if (!block.IsObject() || block.Members().empty()) return false;
  for (const json::Member& m : block.Members()) {
    bool ok = false;
    for (const AllowedMember& a : allowed) {
      if (a.name == m.key) ok = a.accepts(m.value);
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<CommandError> filter_changes(const Value& changes) {
  // Only four top-level keys pass: ui and summary are checked member by member, recordings_dir
  // must be an absolute path text, and delete_audio_after_transcription a boolean. Any other key
  // or bad value refuses the whole set, so nothing partial reaches the engine. Example:
  // {"ui":{"check_updates":true},"recordings_dir":"rec"} is refused for the relative path.
  if (!changes.IsObject()) return page_error("invalid_params", "The changes must be an object.");
  if (changes.Members().empty()) return page_error("invalid_params", "There is nothing to change.");
  for (const json::Member& m : changes.Members()) {
    bool ok = false;
    if (m.key == "ui") {
      ok = check_changes(m.value, kUiMembers);
    } else if (m.key == "summary") {
      ok = check_changes(m.value, kSummaryMembers);
    } else if (m.key == "recordings_dir") {
      ok = m.value.IsString() && m.value.Str().starts_with('/');
    } else if (m.key == "delete_audio_after_transcription") {
      ok = m.value.IsBool();
    }
    if (!ok) return page_error("invalid_params", "This setting cannot be changed from here.");
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Links and folders.

namespace {

// Compared against the link's host after it is lowercased, and only exact matches pass, so a
// subdomain of a listed host is refused.
constexpr std::string_view kLinkHosts[] = {"creativecommons.org", "github.com",  "huggingface.co",
                                           "opensource.org",      "quillon.app", "www.apache.org"};

// Percent-encodes the bytes a URL may not carry as they are in that part; "%" stays as written.
std::string encode_part(std::string_view s, std::string_view also) {
  // Example: with also set to "\"<>" the text a<b becomes a%3Cb, and each byte of a two-byte UTF-8
  // character becomes its own %XX escape. ASCII bytes outside also are kept, which is why escapes
  // already in the text pass through unchanged.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80 || also.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Value of one hex digit in either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> checked_link(std::string_view url) {
  // White space, control characters and backslashes are read differently by different URL
  // parsers; a link that holds one is not opened at all.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  const std::size_t colon = url.find(':');
  // The scheme is compared without regard to case; a URL with no colon at all is refused.
  if (colon == std::string_view::npos || text::ToLower(url.substr(0, colon)) != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#", or at the end of the text.
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = rest.substr(end);
  // rfind takes the last "@", so "a@b@host" keeps "host" and checks "a@b" as user info, which is
  // refused; only empty user info or a bare ":" is let through.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // A trailing ":" with no digits leaves the port empty, which is accepted.
  if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    const std::string_view port = authority.substr(c + 1);
    if (!port.empty()) {
      unsigned long value = 0;
      for (char d : port) {
        if (d < '0' || d > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(d - '0');
        // Stopping as soon as the value passes 65535 keeps a long run of digits from overflowing
        // it.
        if (value > 65535) return std::nullopt;
      }
      if (value != 443) return std::nullopt;
    }
  }
  const std::string h = text::ToLower(host);
  if (std::find(std::begin(kLinkHosts), std::end(kLinkHosts), h) == std::end(kLinkHosts)) return std::nullopt;

  std::string_view path = tail, query, fragment;
  bool has_query = false, has_fragment = false;
  // The fragment is split off first, so a "?" after "#" stays part of the fragment.
  if (const std::size_t hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    has_fragment = true;
    path = path.substr(0, hash);
  }
  if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    has_query = true;
    path = path.substr(0, q);
  }
  // Built from scratch so user info and port never reach the opener; each part is escaped with its
  // own character set.
  std::string out = "https://" + h;
  out += path.empty() ? std::string("/") : encode_part(path, "\"<>`{}");
  if (has_query) out += "?" + encode_part(query, "\"<>'");
  if (has_fragment) out += "#" + encode_part(fragment, "\"<>`");
  return out;
}

std::optional<std::string> local_folder(std::string_view choice) {
  if (choice.starts_with('/')) return std::string(choice);
  if (choice.size() < 7 || text::ToLower(choice.substr(0, 7)) != "file://") return std::nullopt;
  std::string_view rest = choice.substr(7);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = text::ToLower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  // The slash that ends the host is kept as the path's leading slash.
  rest.remove_prefix(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // A decoded %00 would cut the path short at any C call, so such a choice is refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// ---------------------------------------------------------------------------------------------
// The command table.

namespace {

// Services a command can need from Managed; kServiceNames follows this order and is indexed by the
// enum's value in refusal texts.
enum class Service : std::uint8_t { Host, Orch, Login, Keys };
constexpr std::string_view kServiceNames[] = {"host", "orch", "login", "keys"};

// How decode_arg checks each declared argument: Any takes any value, OptText may be missing or
// null, Question must be a number, and Provider must name a known provider, which is then decoded
// into Call::provider.
enum class Arg : std::uint8_t { Any, Bool, Text, OptText, Provider, Question };
struct ArgSpec {
  std::string_view name;
  Arg type;
};

struct Call;
using Body = void (*)(Call&);

// One table row: the command name, the page windows that may call it, the services that must be
// present, its arguments, and the body that answers it.
struct Command {
  std::string_view name;
  std::vector<PageKind> windows;
  std::vector<Service> services;
  std::vector<ArgSpec> args;
  Body body;
};

// Everything a body needs for one call; the body answers through reply, at once or from pool work,
// and the shared pointers copied out of managed keep the host and services alive for that work.
struct Call {
  const Command& command;
  PageKind window;
  Value args;
  std::string provider;  // decoded, for the key commands
  std::shared_ptr<Managed> managed;
  std::shared_ptr<BlockingPool> pool;
  host::CommandReply reply;

  PageHost& host() const { return *managed->host; }
  // A missing argument reads as a static null Value rather than failing.
  const Value& arg(std::string_view name) const {
    static const Value kNull;
    const Value* v = args.FindExact(name);
    return v == nullptr ? kNull : *v;
  }
};

// A success resolves with the result value; a failure rejects with the error as JSON.
void send(const host::CommandReply& reply, const CommandResult& r) {
  if (r) {
    reply(host::CommandAnswer::resolve(*r));
  } else {
    reply(host::CommandAnswer::reject(to_json(r.error())));
  }
}

CommandError internal() { return page_error("internal", kInternal); }

// Hands waiting work to the pool; work that fails to complete answers "internal" (or `failed`).
void blocking(Call& c, std::function<CommandResult()> work,
              CommandResult failed = std::unexpected(internal())) {
  // The reply is copied so the job can answer after the Call is gone; work that throws answers
  // with failed instead, and if the pool refuses the job, failed is sent at once, so each call is
  // answered once.
  auto reply = c.reply;
  auto job = [reply, failed, work = std::move(work)] {
    CommandResult r = failed;
    try {
      r = work();
    } catch (...) {
      r = failed;
    }
    send(reply, r);
  };
  if (!c.pool->submit(std::move(job))) send(reply, failed);
}

// Tells the orchestrator when the combined permission state differs from the last one told.
void report_permissions(PageHost& host, const std::optional<orchestrator::EventSender>& orch,
                        const Value& status) {
  // A status without a boolean all_granted is ignored; sound_server_away counts only when it is
  // present and true.
  const Value* all = status.IsObject() ? status.FindExact("all_granted") : nullptr;
  if (all == nullptr || !all->IsBool()) return;
  const Value* away = status.FindExact("sound_server_away");
  const std::pair<bool, bool> told{all->AsBool(), away != nullptr && away->IsBool() && away->AsBool()};
  {
    // The last pair told lives on the host under granted_mu, so concurrent status and request
    // calls post each change once: two calls that both see (true, false) after (false, false) post
    // a single event.
    std::lock_guard lock(host.granted_mu);
    if (host.last_permissions == told) return;
    host.last_permissions = told;
  }
  // Posted with launch false; without an orchestrator sender the pair is only recorded.
  if (orch) (void)orchestrator::post(*orch, orchestrator::event::Permissions{told.first, false, told.second});
}

std::optional<CommandError> check_which(const Value& which) {
  if (which.Str() == "microphone" || which.Str() == "screen") return std::nullopt;
  return page_error("invalid_params", "That is not a permission Quillon asks for.");
}

// Creates the folder and its missing parents; a failure shows later, when the folder is opened.
void make_folders(const std::string& path) {
  // Each prefix ending at a "/", and then the full path, is made in turn: "/a/b" makes "/a" and
  // then "/a/b", and starting at 1 skips the root. The first failure other than an existing entry
  // stops the walk.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

void update_ui_prefs(PageHost& host, const Value& result) {
  // Takes the ui preferences from a config.set result; a result without a config object, or a
  // config without ui, leaves the stored preferences as they were.
  const Value* config = result.IsObject() ? result.FindExact("config") : nullptr;
  if (config == nullptr || !config->IsObject()) return;
  const Value* ui = config->FindExact("ui");
  if (ui == nullptr) return;
  const Value* ask = ui->IsObject() ? ui->FindExact("ask_before_recording") : nullptr;
  const Value* language = ui->IsObject() ? ui->FindExact("consent_language") : nullptr;
  std::optional<std::string> code;
  if (language != nullptr && language->IsString() && config::IsSpokenLanguage(language->Str())) {
    code = language->Str();
  }
  std::lock_guard lock(host.ui_prefs.mu);
  // Asking stays on unless ask_before_recording is explicitly false; a language that is absent or
  // not recognised as spoken clears the stored one.
  host.ui_prefs.ask_before_recording = !(ask != nullptr && ask->IsBool() && !ask->AsBool());
  host.ui_prefs.language = code;
}

// Question commands.
template <PageKind K>
void question_current(Call& c) {
  // Each question window reads and answers only its own slot, chosen by the template's page kind.
  send(c.reply, current_question(*c.host().questions.slot(K)));
}

template <PageKind K>
void question_answer(Call& c) {
  const Value& answer = c.arg("answer");
  // An answer this window's kind cannot give is refused before anything is delivered.
  if (!answer_fits(K, answer)) {
    return send(c.reply,
                std::unexpected(page_error("invalid_params", "That is not an answer this window can give.")));
  }
  deliver_answer(*c.host().questions.slot(K), answer, c.arg("question").Uint64().value_or(0));
  send(c.reply, Value::Null());
}

void app_reopen(Call& c) {
  (void)orchestrator::post(*c.managed->orch, orchestrator::event::Menu{orchestrator::action::Reopen{}});
  send(c.reply, Value::Null());
}

void app_info(Call& c) {
  PageHost& h = c.host();
  // features stays null when there is no engine or it gives no list; home is repaired to valid
  // UTF-8 before it goes out as JSON text.
  Value features = Value::Null();
  if (h.engine) {
    if (auto list = h.engine->features()) {
      std::vector<Value> items;
      for (const std::string& f : *list) items.push_back(Value::String(f));
      features = Value::Array(std::move(items));
    }
  }
  send(c.reply, Value::SortedObject({{"features", std::move(features)},
                                     {"home", Value::String(text::RepairUTF8(h.home))},
                                     {"version", Value::String(h.version)}}));
}

void engine_command(Call& c, std::string method) {
  // The host pointer, not the Call, is captured so the request can outlive the call; each of these
  // requests sends an empty params object.
  auto host = c.managed->host;
  blocking(c, [host, method] { return engine_request(*host->engine, method, Value::Object()); });
}

void config_get(Call& c) { engine_command(c, "config.get"); }
void models_download(Call& c) { engine_command(c, "models.download"); }
void models_cancel(Call& c) { engine_command(c, "models.cancel"); }
void doctor_run(Call& c) { engine_command(c, "doctor.run"); }

void config_set(Call& c) {
  auto host = c.managed->host;
  auto orch = c.managed->orch;
  // changes is copied into the work because the Call's arguments are wiped when the body returns;
  // the filter then runs on the pool thread, before any request reaches the engine.
  blocking(c, [host, orch, changes = c.arg("changes")]() -> CommandResult {
    if (auto refused = filter_changes(changes)) return std::unexpected(*refused);
    auto r = engine_request(*host->engine, "config.set", Value::Object({{"changes", changes}}));
    if (!r) return r;
    // Runs only on success, so the stored preferences follow what the engine confirmed.
    update_ui_prefs(*host, *r);
    // Posted before the page hears of the change, so the orchestrator knows every change the
    // page has seen confirmed.
    (void)orchestrator::post(*orch, orchestrator::event::ConfigChanged{});
    return r;
  });
}

void recordings_choose(Call& c) {
  auto host = c.managed->host;
  blocking(c, [host]() -> CommandResult {
    std::optional<std::string> choice = host->system.choose_folder("Recordings folder");
    // A cancelled picker answers with {"cancelled": true} rather than an error.
    if (!choice) return Value::Object({{"cancelled", Value::Bool(true)}});
    std::optional<std::string> path = local_folder(*choice);
    if (!path) return std::unexpected(page_error("invalid_value", "That folder cannot be used."));
    const std::string text = text::RepairUTF8(*path);
    auto r = engine_request(*host->engine, "recordings.validate_dir",
                            Value::Object({{"path", Value::String(text)}}));
    if (!r) return r;
    // The engine may answer with its own form of the path; without one, the text that was sent is
    // returned.
    const Value* valid = r->IsObject() ? r->FindExact("path") : nullptr;
    return Value::Object(
        {{"path", Value::String(valid != nullptr && valid->IsString() ? valid->Str() : text)}});
  });
}

void models_status(Call& c) {
  auto host = c.managed->host;
  blocking(c, [host]() -> CommandResult {
    Value progress = host->progress.snapshot();
    // Engine errors do not reject here: available turns false and status null, while the download
    // progress is still reported.
    auto r = host->engine->request("models.status", Value::Object());
    return Value::SortedObject({{"available", Value::Bool(r.has_value())},
                                {"progress", std::move(progress)},
                                {"status", r ? std::move(*r) : Value::Null()}});
  });
}

void permissions_status(Call& c) {
  auto host = c.managed->host;
  auto orch = c.managed->orch;
  blocking(c, [host, orch]() -> CommandResult {
    // Both the first-run state and the engine are needed; without either the page gets the
    // internal error.
    if (!host->first_run || !host->engine) return std::unexpected(internal());
    Value status = permissions::status_task(*host->first_run, *host->engine, host->ui_prefs);
    report_permissions(*host, orch, status);
    return status;
  });
}

void permissions_request(Call& c) {
  if (auto refused = check_which(c.arg("which"))) return send(c.reply, std::unexpected(*refused));
  auto host = c.managed->host;
  auto orch = c.managed->orch;
  // which is copied as text because the arguments are wiped after the body returns.
  blocking(c, [host, orch, which = c.arg("which").Str()]() -> CommandResult {
    if (!host->first_run || !host->engine) return std::unexpected(internal());
    Value status = permissions::request_task(which, *host->first_run, *host->engine, host->ui_prefs);
    report_permissions(*host, orch, status);
    return status;
  });
}

// Waits for the settings to open (a short watch for an early exit per program tried), so that the
// page says so when nothing could show them.
void permissions_open_settings(Call& c) {
  if (auto refused = check_which(c.arg("which"))) return send(c.reply, std::unexpected(*refused));
  auto host = c.managed->host;
  blocking(c, [host, which = c.arg("which").Str()]() -> CommandResult {
    SettingsOutcome outcome;
    // When no opener is set, the default-constructed outcome decides the answer.
    if (host->system.open_permission_settings) outcome = host->system.open_permission_settings(which);
    if (outcome.opened) return Value::Null();
    // The log names the permission, the desktop reported and what was tried, written as "nothing"
    // when the list is empty.
    eventlog::write(*host->log, Level::Warn, "permissions.settings_not_opened",
                    {eventlog::field_id("which", which), eventlog::text_field("desktop", outcome.desktop),
                     eventlog::text_field("tried", outcome.tried.empty() ? "nothing" : outcome.text())});
    return std::unexpected(page_error(kNoSoundSettingsKind, kNoSoundSettings));
  });
}

void welcome_open(Call& c) {
  (void)c.host().windows->open(PageKind::Welcome);
  send(c.reply, Value::Null());
}

void copy_text(Call& c) {
  const Value& text = c.arg("text");
  // The limit counts bytes of the text, not characters, and is checked on the dispatcher thread
  // before any pool work.
  if (text.Str().size() > 65536) {
    return send(c.reply, std::unexpected(page_error("too_large", "That text is too long to copy.")));
  }
  auto host = c.managed->host;
  blocking(c, [host, text = text.Str()]() -> CommandResult {
    if (!host->system.copy_to_clipboard(text)) {
      return std::unexpected(page_error("copy_failed", "The text could not be copied."));
    }
    return Value::Null();
  });
}

void open_link(Call& c) {
  std::optional<std::string> target = checked_link(c.arg("url").Str());
  if (!target) {
    // Only the event is logged, not the refused link.
    eventlog::write(*c.host().log, Level::Warn, "ui.link_refused", {});
    return send(c.reply,
                std::unexpected(page_error("link_refused", "This link cannot be opened from here.")));
  }
  // The link opens from the dispatcher thread, in its rebuilt form rather than as the page gave
  // it.
  c.host().system.open_with_system(*target);
  send(c.reply, Value::Null());
}

void open_logs(Call& c) {
  auto host = c.managed->host;
  blocking(c, [host]() -> CommandResult {
    // The logs folder is made first, with any missing parents, so there is something to open even
    // before anything has been logged; a failure to make it is not reported.
    make_folders(host->logs);
    host->system.open_with_system(text::RepairUTF8(host->logs));
    return Value::Null();
  });
}

void keys_status(Call& c) {
  auto keys = c.managed->keys;
  // The keys service supplies both the work and the answer used when that work throws or cannot be
  // queued.
  blocking(
      c, [keys] { return keys->keys_status(); }, keys->keys_status_failed());
}

void keys_save(Call& c) {
  auto keys = c.managed->keys;
  std::optional<std::string> region;
  // region is set only from a string; null or missing leaves it empty.
  if (const Value& r = c.arg("region"); r.IsString()) region = r.Str();
  struct Held {
    std::string text;
    // The text is wiped when the last shared_ptr to it goes: after the work has run, or at once if
    // the job is dropped.
    ~Held() { zeroize::zeroize_text(text); }
  };
  auto held = std::make_shared<Held>(Held{c.arg("key").Str()});
  // The dispatcher wipes the arguments when the body returns; the copy goes with the work.
  blocking(
      c,
      [keys, held, provider = c.provider, region]() -> CommandResult {
        return keys->keys_save(provider, held->text, region);
      },
      keys->keys_save_failed());
}

void keys_remove(Call& c) {
  auto keys = c.managed->keys;
  blocking(
      c, [keys, provider = c.provider] { return keys->keys_remove(provider); }, keys->keys_remove_failed());
}

void autostart_status(Call& c) {
  auto login = c.managed->login;
  blocking(c, [login] { return login->autostart_status(); });
}

void autostart_set(Call& c) {
  auto login = c.managed->login;
  auto host = c.managed->host;
  // enabled was declared Bool and checked in decode_arg, so AsBool reads a checked value.
  blocking(
      c, [login, host, enabled = c.arg("enabled").AsBool()] { return login->autostart_set(enabled, *host); });
}

using enum PageKind;
using S = Service;

// Rows are listed in name order; a caller's window is checked against the row's windows after the
// grants, and the row's services before any argument is decoded.
const std::vector<Command>& table() {
  static const std::vector<Command> kTable = {
      {"app_info", {Settings, About, Doctor}, {S::Host}, {}, app_info},
      {"app_reopen", {Welcome}, {S::Orch}, {}, app_reopen},
      {"ask_choice_answer",
       {AskChoice},
       {S::Host},
       {{"answer", Arg::Any}, {"question", Arg::Question}},
       question_answer<AskChoice>},
      {"ask_choice_current", {AskChoice}, {S::Host}, {}, question_current<AskChoice>},
      {"ask_retry_answer",
       {AskRetry},
       {S::Host},
       {{"answer", Arg::Any}, {"question", Arg::Question}},
       question_answer<AskRetry>},
      {"ask_retry_current", {AskRetry}, {S::Host}, {}, question_current<AskRetry>},
      {"autostart_set", {Settings}, {S::Login, S::Host}, {{"enabled", Arg::Bool}}, autostart_set},
      {"autostart_status", {Settings}, {S::Login}, {}, autostart_status},
      {"config_get", {Settings}, {S::Host}, {}, config_get},
      {"config_set", {Settings}, {S::Host, S::Orch}, {{"changes", Arg::Any}}, config_set},
      {"consent_answer",
       {Consent},
       {S::Host},
       {{"answer", Arg::Any}, {"question", Arg::Question}},
       question_answer<Consent>},
      {"consent_current", {Consent}, {S::Host}, {}, question_current<Consent>},
      {"copy_text", {Doctor}, {S::Host}, {{"text", Arg::Text}}, copy_text},
      {"doctor_run", {Doctor}, {S::Host}, {}, doctor_run},
      {"keys_remove", {Settings}, {S::Keys}, {{"provider", Arg::Provider}}, keys_remove},
      {"keys_save",
       {Settings},
       {S::Keys},
       {{"provider", Arg::Provider}, {"key", Arg::Text}, {"region", Arg::OptText}},
       keys_save},
      {"keys_status", {Settings}, {S::Keys}, {}, keys_status},
      {"models_cancel", {Welcome}, {S::Host}, {}, models_cancel},
      {"models_download", {Welcome}, {S::Host}, {}, models_download},
      {"models_status", {Settings, Welcome}, {S::Host}, {}, models_status},
      {"open_link", {About}, {S::Host}, {{"url", Arg::Text}}, open_link},
      {"open_logs", {Doctor}, {S::Host}, {}, open_logs},
      {"permissions_open_settings", {Welcome}, {S::Host}, {{"which", Arg::Text}}, permissions_open_settings},
      {"permissions_request", {Welcome}, {S::Host, S::Orch}, {{"which", Arg::Text}}, permissions_request},
      {"permissions_status", {Welcome, Doctor}, {S::Host, S::Orch}, {}, permissions_status},
      {"recordings_choose", {Settings}, {S::Host}, {}, recordings_choose},
      {"welcome_open", {Settings, Doctor}, {S::Host}, {}, welcome_open},
  };
  return kTable;
}

// Linear search; nullptr for an unknown name.
const Command* find_command(std::string_view name) {
  for (const Command& c : table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The trailing false covers a value outside the enum.
bool has_service(const Managed& m, Service s) {
  switch (s) {
    case Service::Host:
      return m.host != nullptr;
    case Service::Orch:
      return m.orch.has_value();
    case Service::Login:
      return m.login != nullptr;
    case Service::Keys:
      return m.keys != nullptr;
  }
  return false;
}

// Words for a value's JSON type in refusal texts; anything not matched earlier is an object.
std::string_view found_name(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "a boolean";
  if (v.IsNumber()) return "a number";
  if (v.IsString()) return "a string";
  if (v.IsArray()) return "a sequence";
  return "a map";
}

// The only names a Provider argument may take.
constexpr std::string_view kProviders[] = {"anthropic", "openai", "oci"};

// The argument as the command declares it, or the framework's text of why not.
std::optional<std::string> decode_arg(const Command& cmd, const ArgSpec& spec, const Value& args,
                                      std::string& provider) {
  // Every refusal text starts with the argument's and the command's names.
  const std::string prefix =
      "invalid args `" + std::string(spec.name) + "` for command `" + std::string(cmd.name) + "`: ";
  const Value* v = args.IsObject() ? args.FindExact(spec.name) : nullptr;
  if (v == nullptr) {
    // Only OptText may be missing.
    if (spec.type == Arg::OptText) return std::nullopt;
    return prefix + "command " + std::string(cmd.name) + " missing required key " + std::string(spec.name);
  }
  auto wrong = [&](std::string_view expected) {
    return prefix + "invalid type: " + std::string(found_name(*v)) + ", expected " + std::string(expected);
  };
  switch (spec.type) {
    case Arg::Any:
      return std::nullopt;
    case Arg::Bool:
      if (!v->IsBool()) return wrong("a boolean");
      return std::nullopt;
    case Arg::Text:
      if (!v->IsString()) return wrong("a string");
      return std::nullopt;
    case Arg::OptText:
      if (!v->IsString() && !v->IsNull()) return wrong("a string or null");
      return std::nullopt;
    case Arg::Question:
      // The value must be a number for which Uint64 gives a result.
      if (!v->IsNumber() || !v->Uint64()) return wrong("a whole number");
      return std::nullopt;
    case Arg::Provider: {
      // A unit variant comes as its name, or as an object holding only that name.
      std::string name;
      if (v->IsString()) {
        name = v->Str();
      } else if (v->IsObject() && v->Members().size() == 1 && v->Members()[0].value.IsNull()) {
        name = v->Members()[0].key;
      } else {
        return wrong("a string");
      }
      // A name outside the list is refused, and the text lists the accepted names.
      if (std::find(std::begin(kProviders), std::end(kProviders), name) == std::end(kProviders)) {
        return prefix + "unknown variant `" + name + "`, expected one of `anthropic`, `openai`, `oci`";
      }
      // Only an accepted name is stored; each command in the table declares at most one Provider
      // argument.
      provider = name;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> command_names() {
  // Names in table order, built once from the table on first use.
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> out;
    for (const Command& c : table()) out.push_back(c.name);
    return out;
  }();
  return kNames;
}

Dispatcher::Dispatcher(shell_config::GeneratedContext grants, std::shared_ptr<Managed> managed,
                       std::shared_ptr<BlockingPool> pool)
    : grants_(std::move(grants)), managed_(std::move(managed)), pool_(std::move(pool)) {}

void Dispatcher::invoke(host::CommandCall call, host::CommandReply reply) {
  // Every refusal wipes the arguments, which may hold a key, before replying with a plain text
  // message.
  auto refuse = [&](std::string text) {
    zeroize::zeroize_json(call.args);
    reply(host::CommandAnswer::reject(Value::String(std::move(text))));
  };
  // Only the application's own pages reach the commands: a document of any other origin that a
  // page window came to show is refused before the name is even looked at.
  if (call.origin != host::kPageOrigin) {
    return refuse("command " + call.command +
                  " not allowed: the caller is not one of the application's pages");
  }
  const Command* cmd = find_command(call.command);
  if (cmd == nullptr) return refuse("command " + call.command + " not found");
  // A label that is not a known page is refused before the grants are consulted.
  const std::optional<PageKind> window = page_of_label(call.label);
  if (!window) return refuse("current webview is not a WebviewWindow");
  // Grants decide by command name and window label; check_window below then applies the table's
  // own window list, so a call passes only when both agree.
  if (!shell_config::grant_allows(grants_, cmd->name, call.label)) {
    return refuse(std::string(cmd->name) + " not allowed on window \"" + call.label + "\"");
  }
  // Services are checked in the order listed, and the first missing one is named in the refusal.
  for (Service s : cmd->services) {
    if (!has_service(*managed_, s)) {
      return refuse("state not managed for field `" + std::string(kServiceNames[static_cast<int>(s)]) +
                    "` on command `" + std::string(cmd->name) +
                    "`. You must register it before using this command");
    }
  }
  // Stays empty unless a Provider argument is decoded.
  std::string provider;
  for (const ArgSpec& spec : cmd->args) {
    if (auto error = decode_arg(*cmd, spec, call.args, provider)) return refuse(std::move(*error));
  }
  // The arguments move into the Call and are wiped after the body returns; work on the pool holds
  // its own copies.
  Call c{*cmd, *window, std::move(call.args), std::move(provider), managed_, pool_, std::move(reply)};
  // A window refusal goes out as a structured page error, unlike the plain-text refusals above.
  if (auto refused = check_window(c.window, cmd->windows)) {
    zeroize::zeroize_json(c.args);
    return send(c.reply, std::unexpected(*refused));
  }
  cmd->body(c);
  zeroize::zeroize_json(c.args);
}

// The handler shares ownership of the dispatcher, keeping it alive for as long as the handler is
// held.
host::CommandHandler invoke_handler(std::shared_ptr<Dispatcher> dispatcher) {
  return [dispatcher](host::CommandCall call, host::CommandReply reply) {
    dispatcher->invoke(std::move(call), std::move(reply));
  };
}

}  // namespace quillon::pages
