// The desktop's file chooser for open, save and folder dialogs on a display: GTK 3's native
// chooser (which goes through the desktop portal where one runs). GTK is loaded only when a
// chooser is first asked for, so nothing that merely links the window layer needs it.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "internal.h"

namespace win::detail {

namespace {

struct Gtk {
  decltype(&gtk_disable_setlocale) disable_setlocale;
  decltype(&gtk_init_check) init_check;
  decltype(&gtk_file_chooser_native_new) native_new;
  decltype(&gtk_native_dialog_show) show;
  decltype(&gtk_native_dialog_set_modal) set_modal;
  decltype(&gtk_native_dialog_destroy) destroy;
  decltype(&gtk_file_chooser_set_select_multiple) set_multiple;
  decltype(&gtk_file_chooser_set_current_folder) set_folder;
  decltype(&gtk_file_chooser_set_current_name) set_name;
  decltype(&gtk_file_chooser_set_filename) set_filename;
  decltype(&gtk_file_chooser_add_filter) add_filter;
  decltype(&gtk_file_chooser_get_filenames) get_filenames;
  decltype(&gtk_file_filter_new) filter_new;
  decltype(&gtk_file_filter_set_name) filter_set_name;
  decltype(&gtk_file_filter_add_pattern) filter_add_pattern;
  decltype(&g_signal_connect_data) connect;
  decltype(&g_main_context_iteration) iterate;
  decltype(&g_object_unref) unref;
  decltype(&g_slist_free) slist_free;
  decltype(&g_free) free;
  // To put the chooser over the program's window: GTK knows that window only by its X id.
  decltype(&gtk_window_list_toplevels) list_toplevels;
  decltype(&gtk_file_chooser_dialog_get_type) chooser_dialog_type;
  decltype(&g_type_check_instance_is_a) is_a;
  decltype(&gtk_widget_get_visible) get_visible;
  decltype(&gtk_widget_realize) realize;
  decltype(&gtk_widget_get_window) get_window;
  decltype(&gdk_display_get_default) default_display;
  GdkWindow* (*foreign_window)(GdkDisplay*, unsigned long);
  decltype(&gdk_window_set_transient_for) set_transient_for;
  decltype(&g_list_free) list_free;
  bool can_own = false;
  std::thread::id thread;
};

template <typename F>
bool Resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// GTK on the display the window layer uses, or null when it cannot be had. GTK belongs to the
// thread that set it up; another thread gets null.
const Gtk* LoadGtk() {
  static std::once_flag once;
  static Gtk gtk;
  static bool ok = false;
  std::call_once(once, [] {
    void* lib = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bool all = Resolve(lib, "gtk_disable_setlocale", &gtk.disable_setlocale) &&
               Resolve(lib, "gtk_init_check", &gtk.init_check) &&
               Resolve(lib, "gtk_file_chooser_native_new", &gtk.native_new) &&
               Resolve(lib, "gtk_native_dialog_show", &gtk.show) &&
               Resolve(lib, "gtk_native_dialog_set_modal", &gtk.set_modal) &&
               Resolve(lib, "gtk_native_dialog_destroy", &gtk.destroy) &&
               Resolve(lib, "gtk_file_chooser_set_select_multiple", &gtk.set_multiple) &&
               Resolve(lib, "gtk_file_chooser_set_current_folder", &gtk.set_folder) &&
               Resolve(lib, "gtk_file_chooser_set_current_name", &gtk.set_name) &&
               Resolve(lib, "gtk_file_chooser_set_filename", &gtk.set_filename) &&
               Resolve(lib, "gtk_file_chooser_add_filter", &gtk.add_filter) &&
               Resolve(lib, "gtk_file_chooser_get_filenames", &gtk.get_filenames) &&
               Resolve(lib, "gtk_file_filter_new", &gtk.filter_new) &&
               Resolve(lib, "gtk_file_filter_set_name", &gtk.filter_set_name) &&
               Resolve(lib, "gtk_file_filter_add_pattern", &gtk.filter_add_pattern) &&
               Resolve(lib, "g_signal_connect_data", &gtk.connect) &&
               Resolve(lib, "g_main_context_iteration", &gtk.iterate) &&
               Resolve(lib, "g_object_unref", &gtk.unref) &&
               Resolve(lib, "g_slist_free", &gtk.slist_free) && Resolve(lib, "g_free", &gtk.free);
    if (!all) return;
    // Only where these are there is the chooser put over the program's window.
    gtk.can_own = Resolve(lib, "gtk_window_list_toplevels", &gtk.list_toplevels) &&
                  Resolve(lib, "gtk_file_chooser_dialog_get_type", &gtk.chooser_dialog_type) &&
                  Resolve(lib, "g_type_check_instance_is_a", &gtk.is_a) &&
                  Resolve(lib, "gtk_widget_get_visible", &gtk.get_visible) &&
                  Resolve(lib, "gtk_widget_realize", &gtk.realize) &&
                  Resolve(lib, "gtk_widget_get_window", &gtk.get_window) &&
                  Resolve(lib, "gdk_display_get_default", &gtk.default_display) &&
                  Resolve(lib, "gdk_x11_window_foreign_new_for_display", &gtk.foreign_window) &&
                  Resolve(lib, "gdk_window_set_transient_for", &gtk.set_transient_for) &&
                  Resolve(lib, "g_list_free", &gtk.list_free);
    // The same display as the program's windows, whatever $DISPLAY says.
    std::string display = x11::DisplayName();
    std::string name = "Transvue3", flag = "--display";
    std::vector<char*> args = {name.data()};
    if (!display.empty()) {
      args.push_back(flag.data());
      args.push_back(display.data());
    }
    args.push_back(nullptr);
    int argc = int(args.size()) - 1;
    char** argv = args.data();
    // The program's locale stays as it is: numbers in files and logs are written the C way.
    gtk.disable_setlocale();
    if (!gtk.init_check(&argc, &argv)) return;
    gtk.thread = std::this_thread::get_id();
    ok = true;
  });
  return ok && gtk.thread == std::this_thread::get_id() ? &gtk : nullptr;
}

// A pattern matched without regard to case, as file names of media are written either way.
std::string AnyCase(const std::string& pattern) {
  std::string out;
  for (unsigned char c : pattern) {
    if (std::isalpha(c)) {
      out += '[';
      out += char(std::tolower(c));
      out += char(std::toupper(c));
      out += ']';
    } else {
      out += char(c);
    }
  }
  return out;
}

bool IsFolder(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void AddFilters(const Gtk& gtk, GtkFileChooser* chooser, const std::string& filter) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= filter.size()) {
    size_t bar = filter.find('|', at);
    if (bar == std::string::npos) bar = filter.size();
    parts.push_back(filter.substr(at, bar - at));
    at = bar + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty() && parts[i + 1].empty()) break;
    GtkFileFilter* f = gtk.filter_new();
    gtk.filter_set_name(f, parts[i].c_str());
    const std::string& patterns = parts[i + 1];
    size_t p = 0;
    while (p <= patterns.size()) {
      size_t semi = patterns.find(';', p);
      if (semi == std::string::npos) semi = patterns.size();
      std::string one = patterns.substr(p, semi - p);
      while (!one.empty() && one.front() == ' ') one.erase(0, 1);
      while (!one.empty() && one.back() == ' ') one.pop_back();
      if (!one.empty()) gtk.filter_add_pattern(f, AnyCase(one).c_str());
      p = semi + 1;
    }
    // The chooser takes the filter over; the first one added is the one shown.
    gtk.add_filter(chooser, f);
  }
}

struct Outcome {
  bool done = false;
  int response = GTK_RESPONSE_CANCEL;
};

void OnResponse(GtkNativeDialog*, int response, gpointer data) {
  auto* o = static_cast<Outcome*>(data);
  o->response = response;
  o->done = true;
}

// The chooser's own window (GTK's dialog, used where no desktop portal shows one) is made the
// program window's transient before it is shown, so the desktop opens it over that window and
// keeps it above. Returns the foreign window to release after the chooser, or null.
GdkWindow* OverOwner(const Gtk& gtk, HWND root) {
  auto w = root && gtk.can_own ? Find(root) : nullptr;
  if (!w || !w->top || !w->top->xwin) return nullptr;
  GtkWindow* dialog = nullptr;
  GList* all = gtk.list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* widget = static_cast<GtkWidget*>(l->data);
    if (!gtk.get_visible(widget) &&
        gtk.is_a(reinterpret_cast<GTypeInstance*>(widget), gtk.chooser_dialog_type()))
      dialog = reinterpret_cast<GtkWindow*>(widget);
  }
  gtk.list_free(all);
  if (!dialog) return nullptr;
  GdkDisplay* display = gtk.default_display();
  GdkWindow* parent = display ? gtk.foreign_window(display, w->top->xwin) : nullptr;
  if (!parent) return nullptr;
  gtk.realize(reinterpret_cast<GtkWidget*>(dialog));
  if (GdkWindow* own = gtk.get_window(reinterpret_cast<GtkWidget*>(dialog)))
    gtk.set_transient_for(own, parent);
  return parent;
}

}  // namespace

bool DesktopFileChooser(const FileDialogRequest& req, HWND owner, std::vector<std::string>* out) {
  const Gtk* gtk = LoadGtk();
  if (!gtk) return false;
  GtkFileChooserAction action = req.kind == FileDialogRequest::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : req.kind == FileDialogRequest::Folder
                                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = req.title;
  if (title.empty())
    title = req.kind == FileDialogRequest::Save     ? "Save As"
            : req.kind == FileDialogRequest::Folder ? "Browse for Folder"
                                                    : "Open";
  GtkFileChooserNative* native =
      gtk->native_new(title.c_str(), nullptr, action,
                      req.kind == FileDialogRequest::Save ? "_Save" : "_Open", "_Cancel");
  if (!native) return false;
  auto* chooser = reinterpret_cast<GtkFileChooser*>(native);
  auto* dialog = reinterpret_cast<GtkNativeDialog*>(native);
  if (req.kind == FileDialogRequest::Open) gtk->set_multiple(chooser, req.multi ? TRUE : FALSE);
  if (req.kind != FileDialogRequest::Folder) AddFilters(*gtk, chooser, req.filter);
  // The initial text is a folder, or a file whose folder is opened (and whose name is offered
  // for saving).
  // Without a folder of its own the chooser opens in the current folder, as the system's file
  // dialogs do, never on the desktop's list of recent files.
  const std::string& initial = req.initial;
  bool placed = false;
  if (IsFolder(initial)) {
    if (req.kind == FileDialogRequest::Folder)
      gtk->set_filename(chooser, initial.c_str());
    else
      gtk->set_folder(chooser, initial.c_str());
    placed = true;
  } else if (!initial.empty()) {
    const size_t slash = initial.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : initial.substr(0, slash);
    const std::string name = slash == std::string::npos ? initial : initial.substr(slash + 1);
    if (IsFolder(folder)) placed = gtk->set_folder(chooser, folder.c_str()) != FALSE;
    if (req.kind == FileDialogRequest::Save && !name.empty()) gtk->set_name(chooser, name.c_str());
  }
  if (!placed) {
    char here[4096];
    if (getcwd(here, sizeof here)) gtk->set_folder(chooser, here);
  }
  Outcome o;
  gtk->connect(native, "response", G_CALLBACK(OnResponse), &o, nullptr, GConnectFlags(0));
  gtk->set_modal(dialog, TRUE);
  // Modal for the program's own windows too: the owner takes no input meanwhile, but every
  // window goes on painting.
  HWND root = owner ? RootOf(owner) : nullptr;
  const bool disable = root && IsWindowEnabled(root);
  if (disable) EnableWindow(root, FALSE);
  GdkWindow* parent = OverOwner(*gtk, root);
  gtk->show(dialog);
  // A quit request (the program asked to end, by a signal say) ends the chooser as Cancel
  // does and goes on to the outer loop, as it ends a modal box.
  bool quit = false;
  while (!o.done && !quit) {
    while (gtk->iterate(nullptr, FALSE)) {
    }
    if (o.done) break;
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(m.wParam));
        quit = true;
        break;
      }
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    if (!quit) usleep(5000);
  }
  if (disable && IsWindow(root)) {
    EnableWindow(root, TRUE);
    SetActiveWindow(root);
  }
  if (!quit && o.response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk->get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
      out->push_back(static_cast<char*>(n->data));
      gtk->free(n->data);
    }
    gtk->slist_free(names);
  }
  gtk->destroy(dialog);
  gtk->unref(native);
  if (parent) gtk->unref(parent);
  while (gtk->iterate(nullptr, FALSE)) {
  }
  return true;
}

}  // namespace win::detail
