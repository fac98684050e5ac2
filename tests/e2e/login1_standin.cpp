// A stand-in for logind on a test's own message bus: it owns org.freedesktop.login1, answers
// Manager.PowerOff (or refuses it with --refuse) and appends one line per call to the record
// file. It writes "ready" there once it owns the name, and ends when the bus goes away.
//   login1_standin <bus address> <record file> [--refuse]
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Record(const char* path, const std::string& line) {
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* address = argv[1];
  const char* record = argv[2];
  const bool refuse = argc > 3 && std::strcmp(argv[3], "--refuse") == 0;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(address, &error);
  if (!bus || !dbus_bus_register(bus, &error)) return 3;
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  if (dbus_bus_request_name(bus, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    return 4;
  Record(record, "ready");
  while (dbus_connection_read_write(bus, 200)) {
    while (DBusMessage* m = dbus_connection_pop_message(bus)) {
      if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "PowerOff")) {
        dbus_bool_t interactive = TRUE;
        dbus_message_get_args(m, nullptr, DBUS_TYPE_BOOLEAN, &interactive, DBUS_TYPE_INVALID);
        Record(record, std::string("PowerOff interactive=") + (interactive ? "1" : "0"));
        DBusMessage* reply =
            refuse ? dbus_message_new_error(m, "org.freedesktop.DBus.Error.AccessDenied",
                                            "Access denied by the stand-in")
                   : dbus_message_new_method_return(m);
        if (reply) {
          dbus_connection_send(bus, reply, nullptr);
          dbus_connection_flush(bus);
          dbus_message_unref(reply);
        }
      } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
                 !dbus_message_get_no_reply(m)) {
        if (DBusMessage* reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown")) {
          dbus_connection_send(bus, reply, nullptr);
          dbus_message_unref(reply);
        }
      }
      dbus_message_unref(m);
    }
  }
  return 0;
}
