// A notification server on the session bus for the desktop tests: it announces actions and body
// markup (with --no-actions, only body markup: a server that shows no buttons), tells the test every
// Notify as a JSON line, and on the test's word ("action <id> <key>", "close <id>") emits
// ActionInvoked or NotificationClosed as a person's click or dismissal would.
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "tests/desktop/standin.h"

namespace {

using quillon::testing::standin::quote;
using quillon::testing::standin::tell;

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
std::uint32_t next_id = 1;
bool with_actions = true;

int server_information(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "standin", "quillon-tests", "1", "1.2");
}

int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  const char* caps[] = {"actions", "body", "body-markup", nullptr};
  sd_bus_message_append_strv(reply, const_cast<char**>(with_actions ? caps : caps + 1));
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int notify(sd_bus_message* m, void*, sd_bus_error*) {
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  std::uint32_t replaces = 0;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  char** actions = nullptr;
  r = sd_bus_message_read_strv(m, &actions);
  if (r < 0) return r;
  std::string list = "[";
  for (char** a = actions; a != nullptr && *a != nullptr; ++a) {
    list += (a == actions ? "" : ",") + quote(*a);
    free(*a);
  }
  free(actions);
  list += "]";
  const std::uint32_t id = replaces != 0 ? replaces : next_id++;
  tell("{\"event\":\"notify\",\"id\":" + std::to_string(id) + ",\"app\":" + quote(app) +
       ",\"summary\":" + quote(summary) + ",\"body\":" + quote(body) + ",\"icon\":" + quote(icon) +
       ",\"actions\":" + list + "}");
  return sd_bus_reply_method_return(m, "u", id);
}

int close_notification(sd_bus_message* m, void*, sd_bus_error*) {
  std::uint32_t id = 0;
  if (const int r = sd_bus_message_read(m, "u", &id); r < 0) return r;
  sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kInterface, "NotificationClosed", "uu", id, 3u);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", server_information, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", close_notification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  with_actions = !(argc > 1 && std::string_view(argv[1]) == "--no-actions");
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) {
    std::fprintf(stderr, "no session bus: %s\n", strerror(-r));
    return 1;
  }
  sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, nullptr);
  if (int r = sd_bus_request_name(bus, kInterface, 0); r < 0) {
    std::fprintf(stderr, "cannot own %s: %s\n", kInterface, strerror(-r));
    return 1;
  }
  tell(R"({"event":"ready"})");
  return quillon::testing::standin::serve(bus, [bus](const std::string& line) {
    std::istringstream in(line);
    std::string op, key;
    std::uint32_t id = 0;
    in >> op >> id >> key;
    if (op == "action") {
      sd_bus_emit_signal(bus, kPath, kInterface, "ActionInvoked", "us", id, key.c_str());
    } else if (op == "close") {
      sd_bus_emit_signal(bus, kPath, kInterface, "NotificationClosed", "uu", id, 2u);
    }
    sd_bus_flush(bus);
    tell("{\"event\":\"done\",\"op\":" + quote(op) + "}");
  });
}
