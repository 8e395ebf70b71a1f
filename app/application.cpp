#include "app/application.h"

#include <gio/gio.h>
#include <signal.h>

#include <glib-unix.h>

#include <memory>
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "foundation/dslog.h"
#include "launch/applethost.h"
#include "platform/main_queue.h"

namespace {

constexpr const char* kModule = "Orvel::AppDelegate";
// The action a later launch uses to hand its URL to the running program. A
// string parameter keeps the URL byte for byte, where a GFile could have it
// rebuilt by a virtual file system that does not know our scheme.
constexpr const char* kOpenAction = "open-launch-url";

struct Application {
    GApplication* app = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    std::vector<std::string> urls;  // from our own arguments
    int status = 0;
    bool held = false;
};

void OnOpenAction(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* self = static_cast<Application*>(data);
    self->delegate->handleAppleEvent(g_variant_get_string(parameter, nullptr));
}

void OnStartup(GApplication*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    self->delegate->applicationWillFinishLaunching();
    self->delegate->applicationDidFinishLaunching();
    for (const std::string& url : self->urls) {
        self->delegate->handleAppleEvent(url);
    }
}

void OnOpen(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        self->delegate->handleAppleEvent(uri);
        g_free(uri);
    }
}

void OnActivate(GApplication*, gpointer data) {
    static_cast<Application*>(data)->delegate->applicationShouldHandleReopen();
}

void OnShutdown(GApplication*, gpointer data) {
    static_cast<Application*>(data)->delegate->applicationWillTerminate();
}

// GApplication's own object path for kApplicationId.
std::string ObjectPath() {
    std::string path = std::string("/") + kApplicationId;
    for (char& c : path) {
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    }
    return path;
}

// Hands the URLs to a program already running on the session bus, without
// waiting for it: its main thread may be busy with a request for minutes (a
// download, the setup client), and GApplication's own registration would
// wait for its answers. The messages wait in its queue and are served in
// order. The exit status, or nothing when there is no bus or no running
// program.
std::optional<int> ForwardToRunningInstance(const std::vector<std::string>& urls) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owner == nullptr) {
        g_clear_error(&error);  // nobody runs: we are the first
        g_object_unref(bus);
        return std::nullopt;
    }
    const char* name = nullptr;
    g_variant_get(owner, "(&s)", &name);
    const std::string path = ObjectPath();
    bool sent = true;
    for (const std::string& url : urls) {
        GDBusMessage* message =
            g_dbus_message_new_method_call(name, path.c_str(), "org.gtk.Actions", "Activate");
        GVariantBuilder parameter;
        g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&parameter, "v", g_variant_new_string(url.c_str()));
        g_dbus_message_set_body(message,
                                g_variant_new("(sava{sv})", kOpenAction, &parameter, nullptr));
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        if (!g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                            &error)) {
            DSLOG(DSLOG_ERROR, kModule, "could not hand the URL to the running program: %s",
                  error->message);
            g_clear_error(&error);
            sent = false;
        }
        g_object_unref(message);
    }
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_variant_unref(owner);
    g_object_unref(bus);
    return sent ? 0 : 1;
}

// Ends the application's loop with status.
void Quit(Application* self, int status) {
    self->status = status;
    if (self->held) {
        self->held = false;
        g_application_release(self->app);
    }
    g_application_quit(self->app);
}

gboolean OnQuitSignal(gpointer data) {
    auto* self = static_cast<Application*>(data);
    DSLOG(DSLOG_INFO, kModule, "quit signal received");
    // The user's quit ends the program even while an applet runs in it.
    tarvo::main_queue::Post([self] { Quit(self, self->delegate->exitStatus()); });
    return G_SOURCE_CONTINUE;
}

}  // namespace

int RunApplication(const std::vector<std::string>& args,
                   const std::optional<std::string>& extensionHostName) {
    // A gateway that drops the connection must not kill the program.
    signal(SIGPIPE, SIG_IGN);
    // The TLS providers are set up by the transport's global initializer,
    // before main runs and so before the loop.

    Application self;
    // A browser's host takes its request from the browser only: its
    // arguments are the browser's, not launch URLs.
    for (size_t i = 1; i < args.size() && !extensionHostName; ++i) {
        if (args[i] != "-autoterminate") {
            self.urls.push_back(args[i]);
        }
    }
    // A running program serves our URLs; "-autoterminate" leaves it alone.
    if (!extensionHostName) {
        if (const std::optional<int> status = ForwardToRunningInstance(self.urls)) {
            return *status;
        }
    }
    self.app = g_application_new(
        kApplicationId, extensionHostName ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_HANDLES_OPEN);
    GSimpleAction* action = g_simple_action_new(kOpenAction, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(OnOpenAction), &self);
    g_action_map_add_action(G_ACTION_MAP(self.app), G_ACTION(action));
    g_object_unref(action);

    // Registering as the primary instance emits startup.
    self.delegate = std::make_unique<AppDelegate>(args);
    if (extensionHostName) {
        self.delegate->setExtensionMode(*extensionHostName);
    }
    g_signal_connect(self.app, "startup", G_CALLBACK(OnStartup), &self);
    g_signal_connect(self.app, "open", G_CALLBACK(OnOpen), &self);
    g_signal_connect(self.app, "activate", G_CALLBACK(OnActivate), &self);
    g_signal_connect(self.app, "shutdown", G_CALLBACK(OnShutdown), &self);

    GError* error = nullptr;
    if (!g_application_register(self.app, nullptr, &error)) {
        DSLOG(DSLOG_ERROR, kModule, "could not register the application: %s",
              error != nullptr ? error->message : "");
        g_clear_error(&error);
        g_object_unref(self.app);
        return 1;
    }
    if (g_application_get_is_remote(self.app)) {
        // A running instance serves our URLs; "-autoterminate" leaves it alone.
        for (const std::string& url : self.urls) {
            g_action_group_activate_action(G_ACTION_GROUP(self.app), kOpenAction,
                                           g_variant_new_string(url.c_str()));
        }
        if (GDBusConnection* bus = g_application_get_dbus_connection(self.app)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        g_object_unref(self.app);
        return 0;
    }

    g_unix_signal_add(SIGTERM, OnQuitSignal, &self);
    g_unix_signal_add(SIGINT, OnQuitSignal, &self);
    tarvo::main_queue::SetTerminateHandler([&self](int status) {
        // An applet running in this process ends it itself: a later
        // request's end (an error exit of the launcher core included) must
        // not take it down.
        if (IsAppletHosted()) {
            DSLOG(DSLOG_INFO, kModule, "an applet runs in this program: it stays");
            return;
        }
        Quit(&self, status);
    });
    // The delegate decides when the program ends (requests, idle time-out):
    // the application must not end on its own before that.
    g_application_hold(self.app);
    self.held = true;
    // Our arguments were taken above; GApplication's parser sees none.
    char* argv0[] = {const_cast<char*>(args[0].c_str()), nullptr};
    g_application_run(self.app, 1, argv0);
    tarvo::main_queue::SetTerminateHandler(nullptr);
    g_object_unref(self.app);
    return self.status;
}
