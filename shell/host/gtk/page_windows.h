// The page windows of the GTK desktop, kept in a module of their own (libquillon_webview.so) that
// the desktop opens when the first window opens: WebKit and its processes are a large share of a
// running shell's memory, and a shell at rest shows no window.
//
// Only standard-library types and host.h's plain structs cross the module's boundary; JSON
// travels as text. Everything here runs on the GTK main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/host/host.h"

namespace quillon::host::gtk {

// Settles one page call: ok resolves the page's promise with the JSON value, else rejects it.
using PageReply = std::function<void(bool ok, const std::string& value_json)>;

struct PageHooks {
  // A bridge call: the window's label, the origin of the document that made it (as the web view
  // reports it), and the message as JSON text ({"command":..., "args":...} as the page sent it).
  std::function<void(const std::string& label, const std::string& origin, const std::string& message_json,
                     PageReply reply)>
      call;
  // A file of the application's own scheme, by its path ("/index.html").
  std::function<std::optional<Asset>(const std::string& path)> asset;
  // A window is gone, however it went.
  std::function<void(const std::string& label)> closed;
  // Developer extras (the inspector) in a development build only.
  bool developer_extras = false;
  // The web view's data and cache folders, made private (0700) before WebKit uses them; empty:
  // WebKit's defaults.
  std::string data_dir;
  std::string cache_dir;
};

class PageWindows {
 public:
  virtual ~PageWindows() = default;
  virtual bool open(const WindowSpec& request) = 0;
  virtual bool has(const std::string& label) const = 0;
  virtual void close(const std::string& label) = 0;
  virtual std::size_t count() const = 0;
};

using CreatePageWindows = PageWindows* (*)(const PageHooks* hooks);
inline constexpr const char* kCreatePageWindows = "quillon_create_page_windows";
inline constexpr const char* kPageModule = "libquillon_webview.so";

}  // namespace quillon::host::gtk
