// Power-off through logind's Manager.PowerOff over libdbus.
#include <dbus/dbus.h>

#include <cstdlib>

#include "platform/power.h"

namespace platform {

namespace {

// Bounds the wait for logind's reply in milliseconds; when it runs out, the call comes back
// without a reply and with the error set.
constexpr int kReplyTimeoutMs = 10000;

// Gives "message (name)" when the error has both, the bare name when the message is empty, and the
// fallback when no error was set.
std::string Reason(const DBusError& e, const char* fallback) {
  if (!dbus_error_is_set(&e)) return fallback;
  std::string why = e.message ? e.message : "";
  if (e.name) why += std::string(why.empty() ? "" : " (") + e.name + (why.empty() ? "" : ")");
  return why;
}

}  // namespace

bool PowerOff(std::string* why) {
  DBusError error;
  dbus_error_init(&error);
  // A private connection: nothing else of the process shares it, and it is closed here.
  DBusConnection* bus = nullptr;
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address && *address) {
    bus = dbus_connection_open_private(address, &error);
    // A connection opened by address has to register before the bus routes its calls;
    // dbus_bus_get_private does that itself.
    if (bus && !dbus_bus_register(bus, &error)) {
      // A private connection must be closed before its last reference goes; null then leads to the
      // shared failure path below.
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
      bus = nullptr;
    }
  } else {
    bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  }
  if (!bus) {
    if (why) *why = "The system bus cannot be reached: " + Reason(error, "no connection");
    dbus_error_free(&error);
    return false;
  }
  // For bus connections libdbus defaults to ending the process on disconnect, which must not
  // happen here.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool ok = false;
  DBusMessage* call =
      dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "PowerOff");
  dbus_bool_t interactive = FALSE;  // the user's own rights: no one is asked for more
  // The method takes one boolean, and DBUS_TYPE_INVALID ends the argument list.
  if (call && dbus_message_append_args(call, DBUS_TYPE_BOOLEAN, &interactive, DBUS_TYPE_INVALID)) {
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(bus, call, kReplyTimeoutMs, &error);
    if (reply) {
      ok = true;
      dbus_message_unref(reply);
    } else if (why) {
      *why = "logind refused to power the machine off: " + Reason(error, "no answer");
    }
  } else if (why) {
    *why = "The power-off request cannot be made.";
  }
  if (call) dbus_message_unref(call);
  dbus_error_free(&error);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return ok;
}

}  // namespace platform
