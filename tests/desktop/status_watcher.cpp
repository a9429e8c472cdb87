// A status notifier watcher on the session bus for the desktop tests: it takes the items that
// register, tells the test as a JSON line, and on the test's word reads what a tray would show
// ("layout": the item's menu through com.canonical.dbusmenu GetLayout; "label", "title",
// "description", "icon": the item's properties) or clicks a menu entry by its text ("click <text>":
// Event "clicked"). With --host it owns nothing and reads the item that the desktop's own tray
// (xfce4-panel) lists, as that tray's menu would. With --refuse N it answers the first N
// registrations with an error, as a tray that is not ready yet may, and tells the test ("refused").
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/desktop/standin.h"

namespace {

using quillon::testing::standin::quote;
using quillon::testing::standin::tell;

// The interface name is also the bus name this watcher owns, and the name that --host mode queries
// instead.
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

// The one item the watcher knows about: a later registration replaces an earlier one. An empty
// item_service means none, and command then answers "no item registered".
std::string item_service, item_path;
// Set from --refuse. Each refused registration lowers it by one, and registrations are taken once
// it reaches zero.
int refusals_left = 0;

int register_item(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* arg = nullptr;
  if (const int r = sd_bus_message_read(m, "s", &arg); r < 0) return r;
  // A refused item is not recorded, and the caller gets an error reply.
  if (refusals_left > 0) {
    --refusals_left;
    tell("{\"event\":\"refused\",\"sender\":" + quote(sd_bus_message_get_sender(m)) +
         ",\"path\":" + quote(arg) + "}");
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "not taking items yet");
  }
  // An item names its bus name, or only its object path on the sender's connection.
  if (arg[0] == '/') {
    // A path-only registration, such as "/Item" from sender ":1.42", gives service ":1.42" and
    // path "/Item".
    item_service = sd_bus_message_get_sender(m);
    item_path = arg;
  } else {
    // A bus name such as "org.example.Item" is paired with the default path "/StatusNotifierItem".
    item_service = arg;
    item_path = "/StatusNotifierItem";
  }
  tell("{\"event\":\"registered\",\"service\":" + quote(item_service) + ",\"path\":" + quote(item_path) +
       "}");
  // The signal carries service and path joined, as in ":1.42/Item". This is the same form
  // items_property lists and find_item splits.
  sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kInterface, "StatusNotifierItemRegistered", "s",
                     (item_service + item_path).c_str());
  return sd_bus_reply_method_return(m, "");
}

// Accepts any host and records nothing; IsStatusNotifierHostRegistered always answers true
// regardless.
int register_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int items_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
  std::vector<const char*> items;
  // entry must outlive the append, because items only points into it. The array ends with nullptr,
  // as sd_bus_message_append_strv needs, and it is just that terminator when no item is
  // registered.
  std::string entry = item_service + item_path;
  if (!item_service.empty()) items.push_back(entry.c_str());
  items.push_back(nullptr);
  return sd_bus_message_append_strv(reply, const_cast<char**>(items.data()));
}

int host_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                  sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int version_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", register_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", register_host, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", items_property, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", host_property, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", version_property, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};

// One menu entry from a GetLayout answer. id is what an Event call names. depth is 1 for top-level
// entries. enabled and visible stay true when the item sends no such property.
struct Entry {
  std::int32_t id = 0;
  int depth = 0;
  std::string label, type;
  bool enabled = true, visible = true;
};

// One node of a GetLayout answer, (ia{sv}av), and its children after it.
int read_node(sd_bus_message* m, int depth, std::vector<Entry>& out) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  // Returns 0 when no node struct follows, and a negative value on a read error.
  if (r <= 0) return r;
  Entry e;
  e.depth = depth;
  sd_bus_message_read(m, "i", &e.id);
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const std::string k = key;
    // Only label and type (strings) and enabled and visible (booleans) are kept. Every other value
    // is skipped so the read stays aligned on the next dict entry.
    if (k == "label" || k == "type") {
      const char* s = nullptr;
      sd_bus_message_read(m, "v", "s", &s);
      (k == "label" ? e.label : e.type) = s;
    } else if (k == "enabled" || k == "visible") {
      // sd-bus reads a D-Bus boolean into an int.
      int b = 1;
      sd_bus_message_read(m, "v", "b", &b);
      (k == "enabled" ? e.enabled : e.visible) = b != 0;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  // The depth-0 node is the menu itself, so only its descendants are recorded, in depth-first
  // order: a submenu's entries follow it with one more depth.
  if (depth > 0) out.push_back(e);
  sd_bus_message_enter_container(m, 'a', "v");
  // Each child is a variant holding a whole node, read by recursion.
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    read_node(m, depth + 1, out);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  // Closes the node struct entered at the start.
  return sd_bus_message_exit_container(m);
}

// Mnemonic marks are not part of the text a person reads.
std::string plain(const std::string& label) {
  // Examples: "_Quit" becomes "Quit", and "A__B" becomes "A_B". A doubled underscore is a literal
  // one, and a single underscore is dropped.
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      ++i;
    } else if (label[i] != '_') {
      out += label[i];
    }
  }
  return out;
}

// First tries the string helper. If that fails, it retries a generic Get, reading type "o" for
// Menu and "s" otherwise. It returns empty and sets error only when both attempts fail.
std::string string_property(sd_bus* bus, const char* name, std::string& error) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  const char* type = std::strcmp(name, "Menu") == 0 ? "o" : "s";
  std::string out;
  if (sd_bus_get_property_string(bus, item_service.c_str(), item_path.c_str(), "org.kde.StatusNotifierItem",
                                 name, &e, &value) >= 0) {
    out = value;
    free(value);
  } else {
    // An object path property is not a string to sd-bus's helper.
    sd_bus_message* reply = nullptr;
    // e still holds the first attempt's failure, so it is freed and cleared before reuse.
    sd_bus_error_free(&e);
    e = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property(bus, item_service.c_str(), item_path.c_str(), "org.kde.StatusNotifierItem", name,
                            &e, &reply, type) >= 0) {
      const char* s = nullptr;
      if (sd_bus_message_read(reply, type, &s) >= 0) out = s;
      sd_bus_message_unref(reply);
    } else {
      error = e.message != nullptr ? e.message : name;
    }
  }
  sd_bus_error_free(&e);
  return out;
}

bool layout(sd_bus* bus, std::vector<Entry>& entries, std::string& error) {
  const std::string menu = string_property(bus, "Menu", error);
  // No Menu path means there is no layout; error may already say why.
  if (menu.empty()) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // Asks from the root node (id 0) for every level (-1), with an empty list of property names
  // (count 0).
  const int r = sd_bus_call_method(bus, item_service.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                   "GetLayout", &e, &reply, "iias", 0, -1, 0);
  if (r < 0) {
    error = e.message != nullptr ? e.message : "GetLayout failed";
    sd_bus_error_free(&e);
    return false;
  }
  std::uint32_t revision = 0;
  // The revision is not used, but reading it moves the reply on to the layout struct.
  sd_bus_message_read(reply, "u", &revision);
  read_node(reply, 0, entries);
  sd_bus_message_unref(reply);
  return true;
}

// With --host, a tray of the desktop's own is the watcher: the item is the first it lists.
bool host_mode = false;

// Runs before every command in --host mode, so an item that registered again is found. When the
// tray lists nothing, the previous item stays.
void find_item(sd_bus* bus) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  char** items = nullptr;
  if (sd_bus_get_property_strv(bus, kInterface, kPath, kInterface, "RegisteredStatusNotifierItems", &e,
                               &items) >= 0 &&
      items != nullptr && items[0] != nullptr) {
    // "<bus name><object path>", the path starting at the first '/'.
    const std::string entry = items[0];
    // ":1.42/StatusNotifierItem" splits into service ":1.42" and path "/StatusNotifierItem". With
    // no slash, the whole entry is the bus name and the default path is used.
    const std::size_t slash = entry.find('/');
    item_service = entry.substr(0, slash);
    item_path = slash == std::string::npos ? "/StatusNotifierItem" : entry.substr(slash);
  }
  // The strv comes back as separately allocated strings plus the array, and both are freed.
  for (char** i = items; i != nullptr && *i != nullptr; ++i) free(*i);
  free(items);
  sd_bus_error_free(&e);
}

void command(sd_bus* bus, const std::string& line) {
  // The first word is the op and the rest is the argument: "click Start recording" gives op
  // "click" and arg "Start recording".
  const std::string op = line.substr(0, line.find(' '));
  const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
  std::string error;
  if (host_mode) find_item(bus);
  if (item_service.empty()) {
    tell("{\"event\":\"error\",\"op\":" + quote(op) + ",\"message\":\"no item registered\"}");
    return;
  }
  if (op == "label" || op == "icon" || op == "title" || op == "description") {
    const char* property = op == "label"   ? "XAyatanaLabel"
                           : op == "icon"  ? "IconName"
                           : op == "title" ? "Title"
                                           : "IconAccessibleDesc";
    // On failure the value is empty and the error text says why; both are always sent.
    const std::string v = string_property(bus, property, error);
    tell("{\"event\":" + quote(op) + ",\"value\":" + quote(v) + ",\"error\":" + quote(error) + "}");
    return;
  }
  std::vector<Entry> entries;
  // Every op other than the four property reads fetches the layout first. An unknown op with no
  // menu therefore reports the layout error rather than "unknown command".
  if (!layout(bus, entries, error)) {
    tell("{\"event\":\"error\",\"op\":" + quote(op) + ",\"message\":" + quote(error) + "}");
    return;
  }
  if (op == "layout") {
    std::string items = "[";
    for (const Entry& e : entries) {
      // A comma goes before each object except the first, since items starts as just "[".
      if (items.size() > 1) items += ",";
      items += "{\"id\":" + std::to_string(e.id) + ",\"depth\":" + std::to_string(e.depth) +
               ",\"label\":" + quote(plain(e.label)) + ",\"type\":" + quote(e.type) +
               ",\"enabled\":" + (e.enabled ? "true" : "false") +
               ",\"visible\":" + (e.visible ? "true" : "false") + "}";
    }
    tell("{\"event\":\"layout\",\"items\":" + items + "]}");
    return;
  }
  if (op == "click") {
    for (const Entry& e : entries) {
      // The first visible entry whose plain label matches is the one used. If it is disabled, the
      // search stops and reports an error rather than trying later entries with the same text.
      if (plain(e.label) != arg || !e.visible) continue;
      if (!e.enabled) break;
      sd_bus_error be = SD_BUS_ERROR_NULL;
      std::string menu = string_property(bus, "Menu", error);
      const int r = sd_bus_call_method(bus, item_service.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                       "Event", &be, nullptr, "isvu", e.id, "clicked", "i", 0, 0u);
      tell("{\"event\":\"clicked\",\"label\":" + quote(arg) + ",\"ok\":" + (r >= 0 ? "true" : "false") + "}");
      sd_bus_error_free(&be);
      return;
    }
    tell("{\"event\":\"error\",\"op\":\"click\",\"message\":" + quote("no enabled entry " + arg) + "}");
    return;
  }
  tell("{\"event\":\"error\",\"op\":" + quote(op) + ",\"message\":\"unknown command\"}");
}

}  // namespace

// Three modes: --host reads a tray's item, --refuse N refuses the first N registrations, and any
// other arguments give a plain watcher.
int main(int argc, char** argv) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) {
    std::fprintf(stderr, "no session bus: %s\n", strerror(-r));
    return 1;
  }
  // In this mode no name is owned and no object is exported; the item is looked up anew for each
  // command.
  if (argc == 2 && std::strcmp(argv[1], "--host") == 0) {
    host_mode = true;
    tell(R"({"event":"ready"})");
    return quillon::testing::standin::serve(bus, [bus](const std::string& line) { command(bus, line); });
  }
  // A non-numeric count reads as 0, which refuses nothing.
  if (argc == 3 && std::strcmp(argv[1], "--refuse") == 0) refusals_left = std::atoi(argv[2]);
  // The object is exported before the name is requested, so the watcher is complete by the time
  // the name appears on the bus.
  sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, nullptr);
  // With flags 0, this fails when another connection already owns the watcher name, and the
  // program exits with 1.
  if (int r = sd_bus_request_name(bus, kInterface, 0); r < 0) {
    std::fprintf(stderr, "cannot own %s: %s\n", kInterface, strerror(-r));
    return 1;
  }
  // "ready" comes only once the name is owned, so the test can start a shell that registers right
  // away.
  tell(R"({"event":"ready"})");
  return quillon::testing::standin::serve(bus, [bus](const std::string& line) { command(bus, line); });
}
