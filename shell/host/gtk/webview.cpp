// The page windows on WebKitGTK: one web context for every window, the application's scheme
// served from the asset handler with each asset's headers, and the command bridge as a script
// message handler with replies.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.h"
#include "common/zeroize/zeroize.h"
#include "shell/host/gtk/page_windows.h"
#include "shell/host/gtk/seal.h"
#include "shell/host/gtk/work_area.h"

namespace quillon::host::gtk {
namespace {

constexpr const char* kHandlerName = "quillon";

// The bridge every page gets before its own scripts run. The handler is taken once, so a page that
// replaces window.webkit later still calls the host's; the origin of each call is what the web
// view reports, never what the page says. A provider key (keys_save's "key") leaves the page sealed
// for this process (seal.h), never plain: where it cannot be sealed the call fails.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.quillon;
  const subtle = window.crypto && window.crypto.subtle;
  const random = window.crypto && window.crypto.getRandomValues.bind(window.crypto);
  const encoder = new TextEncoder();
  const shellKey = "@SHELL_KEY@";
  const salt = encoder.encode("@SALT@");
  const info = encoder.encode("@INFO@");
  const toBase64 = (buffer) => {
    const bytes = new Uint8Array(buffer);
    let text = "";
    for (let i = 0; i < bytes.length; ++i) text += String.fromCharCode(bytes[i]);
    return btoa(text);
  };
  const seal = async (text) => {
    const ecdh = {name: "ECDH", namedCurve: "P-256"};
    const shell = await subtle.importKey("raw", Uint8Array.from(atob(shellKey), (c) => c.charCodeAt(0)), ecdh,
                                         false, []);
    const mine = await subtle.generateKey(ecdh, false, ["deriveBits"]);
    const bits = new Uint8Array(await subtle.deriveBits({name: "ECDH", public: shell}, mine.privateKey, 256));
    let material;
    try {
      material = await subtle.importKey("raw", bits, "HKDF", false, ["deriveKey"]);
    } finally {
      bits.fill(0);
    }
    const key = await subtle.deriveKey({name: "HKDF", hash: "SHA-256", salt, info}, material,
                                       {name: "AES-GCM", length: 256}, false, ["encrypt"]);
    const iv = random(new Uint8Array(12));
    const plain = encoder.encode(text);
    try {
      const ct = await subtle.encrypt({name: "AES-GCM", iv}, key, plain);
      return {epk: toBase64(await subtle.exportKey("raw", mine.publicKey)), iv: toBase64(iv), ct: toBase64(ct)};
    } finally {
      plain.fill(0);
    }
  };
  const post = (message) => handler.postMessage(message)
      .then((answer) => answer.ok ? answer.value : Promise.reject(answer.value));
  const invoke = (command, args) => {
    const name = String(command);
    if (name === "keys_save" && args !== null && typeof args === "object" && typeof args.key === "string") {
      // Copied now: the page clears its arguments as soon as this returns.
      const {key, ...rest} = args;
      return seal(key).then(
          (sealed) => post({command: name, args: {...rest, key: {sealed}}}),
          () => Promise.reject({kind: "internal", message: "The key could not be sent safely. Nothing was saved."}));
    }
    return post({command: name, args: args === undefined ? {} : args});
  };
  Object.defineProperty(window, "__QUILLON_INTERNALS__", {
    value: Object.freeze({invoke}), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// The bridge script with this web context's public key (and the sealing's fixed texts) in place.
std::string bridge_script(std::string_view public_key) {
  std::string script(kBridgeScript);
  for (const auto& [mark, text] :
       {std::pair{std::string_view("@SHELL_KEY@"), public_key},
        std::pair{std::string_view("@SALT@"), kSealSalt}, std::pair{std::string_view("@INFO@"), kSealInfo}}) {
    const auto at = script.find(mark);
    if (at != std::string::npos) script.replace(at, mark.size(), text);
  }
  return script;
}

// How a bridge call whose key is not sealed, or does not open, is refused.
constexpr const char* kUnopenedKey =
    R"({"kind":"invalid_params","message":"The key did not arrive intact. Nothing was saved."})";

std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    out = std::string(scheme) + "://" + host;
    if (g_uri_get_port(parsed) > 0) out += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return out;
}

bool in_scheme(const char* uri) {
  if (uri == nullptr) return false;
  const char* scheme = g_uri_peek_scheme(uri);
  return scheme != nullptr && std::string_view(scheme) == kPageScheme;
}

// A folder of the user's own: created with its missing parents 0700, and made 0700 if it was not.
void private_folder(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) == 0) (void)g_chmod(path.c_str(), 0700);
}

WebKitWebContext* new_context(const PageHooks& hooks) {
  if (hooks.data_dir.empty() || hooks.cache_dir.empty()) return webkit_web_context_new();
  private_folder(hooks.data_dir);
  private_folder(hooks.cache_dir);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", hooks.data_dir.c_str(), "base-cache-directory",
                                      hooks.cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

// The inner size of a new window, made smaller where the screen's work area (the screen without
// panels) could not hold it with its frame.
std::pair<int, int> fit_work_area(int width, int height) {
  const auto area = work_area();
  if (!area) return {width, height};
  if (area->width > kFrameAllowance) width = std::min(width, area->width - kFrameAllowance);
  if (area->height > kFrameAllowance) height = std::min(height, area->height - kFrameAllowance);
  return {width, height};
}

// Wipes a buffer of the web view's API, then gives it back.
void wipe_free(char* text) {
  if (text == nullptr) return;
  explicit_bzero(text, std::strlen(text));
  g_free(text);
}

// The JSON text of a value of the message, wiped as soon as it is copied.
void append_json(std::string& out, JSCValue* v) {
  char* json = v != nullptr ? jsc_value_to_json(v, 0) : nullptr;
  out += json != nullptr ? json : "null";
  wipe_free(json);
}

// A text member of a sealed key, or nothing.
std::optional<std::string> sealed_text(JSCValue* sealed, const char* name) {
  if (!jsc_value_object_has_property(sealed, name)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(sealed, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    if (text != nullptr) out = text;
    g_free(text);
  }
  g_object_unref(v);
  return out;
}

// Opens a key the bridge script sealed ({"sealed":{"epk","iv","ct"}}) into `plain`.
bool open_sealed(JSCValue* key, const SealKey* seal, std::string& plain) {
  if (seal == nullptr) return false;
  JSCValue* sealed = jsc_value_object_get_property(key, "sealed");
  bool opened = false;
  if (jsc_value_is_object(sealed)) {
    const auto epk = sealed_text(sealed, "epk");
    const auto iv = sealed_text(sealed, "iv");
    const auto ct = sealed_text(sealed, "ct");
    opened = epk && iv && ct && seal->open(*epk, *iv, *ct, plain);
  }
  g_object_unref(sealed);
  return opened;
}

// Adds the member "key" to the JSON object that ends `out`.
void append_key(std::string& out, std::string_view key) {
  json::Value quoted = json::Value::String({});
  quoted.MutableStr().assign(key);
  std::string encoded = quoted.Encode(false);
  zeroize::zeroize_json(quoted);
  // Room first: a text that grows leaves its old buffer behind unwiped.
  out.reserve(out.size() + encoded.size() + 16);
  out.pop_back();
  out += out.back() == '{' ? "\"key\":" : ",\"key\":";
  out += encoded;
  out += '}';
  zeroize::zeroize_text(encoded);
}

// {"command":..., "args":...} of a bridge call, as its caller wipes it once handed on; nothing
// when the call carries a key that is not sealed or does not open. A call may carry a provider key
// (keys_save's "key"), which the bridge script seals: that member is read on its own and taken out
// of the message before the rest is turned into JSON, opened into a buffer wiped here, and written
// into the text. A key in any other form (plain text from a script posting past the bridge) is
// refused: taken, it would leave copies of itself in the web view that nobody can wipe.
std::optional<std::string> message_json(JSCValue* value, const SealKey* seal) {
  if (!jsc_value_is_object(value)) return "null";
  std::string out = "{\"command\":";
  JSCValue* command = jsc_value_object_get_property(value, "command");
  append_json(out, command);
  out += ",\"args\":";
  JSCValue* args = jsc_value_object_get_property(value, "args");
  JSCValue* key = nullptr;
  if (args != nullptr && jsc_value_is_object(args) && jsc_value_object_has_property(args, "key")) {
    key = jsc_value_object_get_property(args, "key");
    jsc_value_object_delete_property(args, "key");
  }
  append_json(out, args);
  bool refused = false;
  if (key != nullptr) {
    std::string plain;
    if (out.size() >= 2 && out.back() == '}' && jsc_value_is_object(key) &&
        jsc_value_object_has_property(key, "sealed") && open_sealed(key, seal, plain)) {
      append_key(out, plain);
    } else {
      refused = true;
    }
    explicit_bzero(plain.data(), plain.size());
  }
  out += '}';
  for (JSCValue* v : {command, args, key}) {
    if (v != nullptr) g_object_unref(v);
  }
  if (refused) return std::nullopt;
  return out;
}

class WebKitWindows;

struct Window {
  WebKitWindows* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class WebKitWindows final : public PageWindows {
 public:
  explicit WebKitWindows(PageHooks hooks) : hooks_(std::move(hooks)), seal_(SealKey::make()) {
    // Without a key pair the script gets none, and a page's keys_save fails before it sends anything.
    bridge_script_ = bridge_script(seal_ != nullptr ? seal_->public_base64() : std::string());
    context_ = new_context(hooks_);
    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), &WebKitWindows::serve,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
  }

  ~WebKitWindows() override {
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
    g_object_unref(context_);
  }

  bool open(const WindowSpec& request) override {
    if (auto it = windows_.find(request.label); it != windows_.end()) {
      gtk_window_present(GTK_WINDOW(it->second->window));
      return true;
    }
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->label = request.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quillon",
                     G_CALLBACK(&WebKitWindows::message), w.get());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, hooks_.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&WebKitWindows::decide), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(&WebKitWindows::refuse_new_view), nullptr);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), request.title.c_str());
    if (request.width > 0 && request.height > 0) {
      const auto [width, height] = fit_work_area(request.width, request.height);
      gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
    }
    gtk_window_set_resizable(GTK_WINDOW(w->window), request.resizable);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(&WebKitWindows::destroyed), w.get());
    webkit_web_view_load_uri(w->view, request.url.c_str());
    gtk_widget_show_all(w->window);
    windows_[request.label] = std::move(w);
    return true;
  }

  bool has(const std::string& label) const override { return windows_.contains(label); }

  void close(const std::string& label) override {
    if (auto it = windows_.find(label); it != windows_.end()) gtk_widget_destroy(it->second->window);
  }

  std::size_t count() const override { return windows_.size(); }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<WebKitWindows*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    if (self->hooks_.asset) asset = self->hooks_.asset(path != nullptr ? path : "/");
    if (!asset) {
      GError* error =
          g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path != nullptr ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset->headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_replace(headers, "Content-Type", asset->mime.c_str());
    // The response takes the headers.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the application's own pages are shown: anything outside its scheme, and every new window,
  // is refused.
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (!in_scheme(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer w_ptr) {
    auto* w = static_cast<Window*>(w_ptr);
    WebKitWindows* self = w->owner;
    std::optional<std::string> message = message_json(value, self->seal_.get());
    const std::string origin = origin_of(webkit_web_view_get_uri(w->view));
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // The reply may outlive the window: the page is gone then and nothing settles.
    auto settle = [context, reply](bool ok, const std::string& value_json) {
      const std::string answer =
          std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + value_json + "}";
      JSCValue* v = jsc_value_new_from_json(context, answer.c_str());
      if (v == nullptr) v = jsc_value_new_from_json(context, R"({"ok":false,"value":"invalid answer"})");
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    auto guard = std::shared_ptr<void>(nullptr, [context, reply](void*) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    if (!message) {
      settle(false, kUnopenedKey);
      return TRUE;
    }
    if (!self->hooks_.call) {
      explicit_bzero(message->data(), message->size());
      settle(false, "\"no command bridge\"");
      return TRUE;
    }
    self->hooks_.call(w->label, origin, *message,
                      [settle, guard](bool ok, const std::string& value_json) { settle(ok, value_json); });
    explicit_bzero(message->data(), message->size());
    return TRUE;
  }

  static void destroyed(GtkWidget*, gpointer w_ptr) {
    auto* w = static_cast<Window*>(w_ptr);
    WebKitWindows* self = w->owner;
    const std::string label = w->label;
    self->windows_.erase(label);  // frees w
    if (self->hooks_.closed) self->hooks_.closed(label);
  }

  PageHooks hooks_;
  // This context's key pair for the keys pages seal, and the bridge script that holds its public half.
  std::unique_ptr<SealKey> seal_;
  std::string bridge_script_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
};

}  // namespace
}  // namespace quillon::host::gtk

extern "C" __attribute__((visibility("default"))) quillon::host::gtk::PageWindows*
quillon_create_page_windows(const quillon::host::gtk::PageHooks* hooks) {
  return new quillon::host::gtk::WebKitWindows(*hooks);
}
