#include <string.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/process/process.h"
#include "common/zeroize/zeroize.h"
#include "shell/host/gtk/parts.h"

namespace quillon::host::gtk {

namespace {

// Lets every part of `v` go of the parsed document it shares with its original, so that the
// document stays with the original alone.
void own_texts(json::Value& v) {
  std::vector<json::Value*> todo{&v};
  while (!todo.empty()) {
    json::Value* cur = todo.back();
    todo.pop_back();
    (void)cur->MutableStr();
    if (cur->IsArray()) {
      for (json::Value& item : cur->MutableItems()) todo.push_back(&item);
    } else if (cur->IsObject()) {
      for (json::Member& m : cur->MutableMembers()) todo.push_back(&m.value);
    }
  }
}

std::string executable_dir() {
  auto exe = process::SelfExecutable();
  if (!exe) return {};
  return std::filesystem::path(*exe).parent_path().string();
}

}  // namespace

Status GtkDesktop::ensure_pages() {
  Windows& w = *windows_;
  if (w.pages) return {};
  std::string dir = options_.module_dir;
  if (dir.empty()) dir = executable_dir() + "/../lib/quillon";
  const std::string path = dir + "/" + kPageModule;
  if (!w.module) w.module = std::make_unique<dl::Library>(path);
  if (auto st = w.module->Open(); !st) {
    // A later window tries again: the module may be in place by then.
    w.module.reset();
    return st;
  }
  auto create = reinterpret_cast<CreatePageWindows>(w.module->Symbol(kCreatePageWindows));
  if (create == nullptr) return Fail(Error(path + " lacks " + kCreatePageWindows));
  w.hooks.developer_extras = options_.developer_extras;
  w.hooks.data_dir = options_.web_data_dir;
  w.hooks.cache_dir = options_.web_cache_dir;
  w.hooks.call = [this](const std::string& label, const std::string& origin, const std::string& message,
                        PageReply reply) { page_call(label, origin, message, std::move(reply)); };
  w.hooks.asset = [this](const std::string& path) -> std::optional<Asset> {
    if (!windows_->asset_handler) return std::nullopt;
    return windows_->asset_handler(path);
  };
  w.hooks.closed = [this](const std::string& label) {
    if (windows_->closed) windows_->closed(label);
    // As a desktop does when the last window goes; the application decides whether to stay.
    if (windows_->pages && windows_->pages->count() == 0) {
      run_on_main([this] { (void)queue_.exit_request(std::nullopt); });
    }
  };
  w.pages.reset(create(&w.hooks));
  return {};
}

void GtkDesktop::page_call(const std::string& label, const std::string& origin,
                           const std::string& message_json,
                           std::function<void(bool, const std::string&)> reply) {
  // The page's promise settles on the main thread, once, whichever thread answers.
  auto once = std::make_shared<std::once_flag>();
  auto shared_reply = std::make_shared<std::function<void(bool, const std::string&)>>(std::move(reply));
  CommandReply answer = [this, once, shared_reply](CommandAnswer a) {
    std::call_once(*once, [&] {
      run_on_main([shared_reply, ok = a.ok, text = a.value.Encode(false)] { (*shared_reply)(ok, text); });
    });
  };
  auto message = json::Parse(message_json);
  const json::Value* command = message ? message->FindExact("command") : nullptr;
  if (command == nullptr || !command->IsString()) {
    answer(CommandAnswer::reject(json::Value::String("invalid call")));
    return;
  }
  if (!windows_->command_handler) {
    answer(CommandAnswer::reject(json::Value::String("no command bridge")));
    return;
  }
  const json::Value* args = message->FindExact("args");
  json::Value handed = args == nullptr || args->IsNull() ? json::Value::Object() : *args;
  own_texts(handed);
  windows_->command_handler(CommandCall{label, origin, command->Str(), std::move(handed)}, std::move(answer));
  // The handler took its own copy of the arguments; this one, and the parsed copy of the message's
  // text that only it still shares, may hold a provider key. The text's buffer is the parser's
  // allocation, written over in place.
  const std::string_view document = message->Source();
  explicit_bzero(const_cast<char*>(document.data()), document.size());
  zeroize::zeroize_json(*message);
}

bool GtkDesktop::open_window(const WindowSpec& window) {
  if (auto st = ensure_pages(); !st) {
    report({"desktop.window_failed", {{"label", window.label}, {"err", st.error().Text()}}});
    return false;
  }
  return windows_->pages->open(window);
}

bool GtkDesktop::has_window(const std::string& label) {
  return windows_->pages && windows_->pages->has(label);
}

void GtkDesktop::close_window(const std::string& label) {
  if (windows_->pages) windows_->pages->close(label);
}

void GtkDesktop::set_window_closed_handler(std::function<void(const std::string&)> handler) {
  windows_->closed = std::move(handler);
}

void GtkDesktop::set_command_handler(CommandHandler handler) {
  windows_->command_handler = std::move(handler);
}

void GtkDesktop::set_asset_handler(AssetHandler handler) { windows_->asset_handler = std::move(handler); }

}  // namespace quillon::host::gtk
