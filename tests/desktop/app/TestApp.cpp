// The desktop tests' application: a GTK 3 window of text fields with known accessible names,
// descriptions and identifiers, one of them standing for a browser's address bar. Its
// application id comes from the command line, so one program plays every application a test
// needs. It reports on standard output, one line each, for the tests to read:
//   field ID X Y WIDTH HEIGHT    a field's place on the screen, in root coordinates
//   ready                        the window is placed, shown and active (once)
//   focus ID NANOSECONDS         the field took the keyboard focus, at CLOCK_MONOTONIC
//   blur ID                      it lost it (to another field or another window)
//   text ID NANOSECONDS TEXT     the field's whole text after a change, at CLOCK_MONOTONIC
// It quits when its standard input closes, so it never outlives the test that started it.
// Usage: vanekey-test-app [--app-id ID] [--title TITLE]
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

struct FieldSpec {
    const char* id;           // the report's name and the accessible identifier
    const char* name;         // accessible name
    const char* description;  // accessible description
    const char* placeholder;  // placeholder text, or empty
    const char* tooltip;      // help text, or empty
};

constexpr std::array<FieldSpec, 4> kFields = {{
    {"name-field", "Name", "The person's full name", "", "Type your name"},
    {"notes-field", "Notes", "Free notes about the person", "", ""},
    {"search-field", "Search", "Searches the list", "Search", ""},
    {"address-bar", "Address", "Address and search bar", "Search or enter address", ""},
}};

struct Options {
    std::string appId = "org.vanekey.TestApp";
    std::string title = "Vanekey test application";
};

struct Window {
    GtkWidget* window = nullptr;
    std::array<GtkWidget*, kFields.size()> entries{};
    bool ready = false;
};

long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void report(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char* fieldId(GtkWidget* widget) {
    return static_cast<const char*>(g_object_get_data(reinterpret_cast<GObject*>(widget), "vanekey-field-id"));
}

void onChanged(GtkEditable* editable, gpointer /*unused*/) {
    auto* widget = reinterpret_cast<GtkWidget*>(editable);
    const long long at = monotonicNanoseconds();
    const char* text = gtk_entry_get_text(reinterpret_cast<GtkEntry*>(widget));
    report(std::string("text ") + fieldId(widget) + " " + std::to_string(at) + " " + text);
}

gboolean onFocusIn(GtkWidget* widget, GdkEvent* /*event*/, gpointer /*unused*/) {
    report(std::string("focus ") + fieldId(widget) + " " + std::to_string(monotonicNanoseconds()));
    return FALSE;
}

void reportPlaces(Window& window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window.window);
    if (gdkWindow == nullptr) {
        return;
    }
    int originX = 0;
    int originY = 0;
    gdk_window_get_origin(gdkWindow, &originX, &originY);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        GtkAllocation box{};
        gtk_widget_get_allocation(window.entries[i], &box);
        int x = 0;
        int y = 0;
        gtk_widget_translate_coordinates(window.entries[i], window.window, 0, 0, &x, &y);
        report(std::string("field ") + kFields[i].id + " " + std::to_string(originX + x) + " " +
               std::to_string(originY + y) + " " + std::to_string(box.width) + " " + std::to_string(box.height));
    }
    // Active means the window manager is done with it: placed, mapped and given the focus.
    if (!window.ready && gtk_widget_get_mapped(window.window) != FALSE &&
        gtk_window_is_active(reinterpret_cast<GtkWindow*>(window.window)) != FALSE) {
        window.ready = true;
        report("ready");
    }
}

gboolean onPlaced(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    // The window manager places the window before it maps it and may move it later; report
    // where it is once GTK has laid the fields out in it.
    g_idle_add(
        [](gpointer windowData) -> gboolean {
            reportPlaces(*static_cast<Window*>(windowData));
            return G_SOURCE_REMOVE;
        },
        data);
    return FALSE;
}

void onActiveChanged(GObject* /*window*/, GParamSpec* /*property*/, gpointer data) { onPlaced(nullptr, nullptr, data); }

gboolean onFocusOut(GtkWidget* widget, GdkEvent* /*event*/, gpointer /*unused*/) {
    report(std::string("blur ") + fieldId(widget));
    return FALSE;
}

gboolean onInput(GIOChannel* channel, GIOCondition condition, gpointer data) {
    std::array<char, 256> buffer{};
    gsize got = 0;
    const GIOStatus status = g_io_channel_read_chars(channel, buffer.data(), buffer.size(), &got, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR || (condition & (G_IO_HUP | G_IO_ERR)) != 0) {
        g_application_quit(static_cast<GApplication*>(data));
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void describe(GtkWidget* entry, const FieldSpec& spec) {
    AtkObject* accessible = gtk_widget_get_accessible(entry);
    atk_object_set_name(accessible, spec.name);
    atk_object_set_description(accessible, spec.description);
    atk_object_set_accessible_id(accessible, spec.id);
    if (*spec.placeholder != '\0') {
        gtk_entry_set_placeholder_text(reinterpret_cast<GtkEntry*>(entry), spec.placeholder);
    }
    if (*spec.tooltip != '\0') {
        gtk_widget_set_tooltip_text(entry, spec.tooltip);
    }
}

void onActivate(GtkApplication* application, gpointer data) {
    auto& state = *static_cast<std::pair<Options*, Window*>*>(data);
    Window& window = *state.second;
    window.window = gtk_application_window_new(application);
    gtk_window_set_title(reinterpret_cast<GtkWindow*>(window.window), state.first->title.c_str());
    gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window.window), 480, 300);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(reinterpret_cast<GtkGrid*>(grid), 12);
    gtk_grid_set_column_spacing(reinterpret_cast<GtkGrid*>(grid), 12);
    gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(grid), 16);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        GtkWidget* label = gtk_label_new(kFields[i].name);
        GtkWidget* entry = gtk_entry_new();
        gtk_widget_set_hexpand(entry, TRUE);
        g_object_set_data(reinterpret_cast<GObject*>(entry), "vanekey-field-id", const_cast<char*>(kFields[i].id));
        describe(entry, kFields[i]);
        g_signal_connect(entry, "changed", reinterpret_cast<GCallback>(onChanged), nullptr);
        g_signal_connect(entry, "focus-in-event", reinterpret_cast<GCallback>(onFocusIn), nullptr);
        g_signal_connect(entry, "focus-out-event", reinterpret_cast<GCallback>(onFocusOut), nullptr);
        gtk_grid_attach(reinterpret_cast<GtkGrid*>(grid), label, 0, static_cast<int>(i), 1, 1);
        gtk_grid_attach(reinterpret_cast<GtkGrid*>(grid), entry, 1, static_cast<int>(i), 1, 1);
        window.entries[i] = entry;
    }
    gtk_container_add(reinterpret_cast<GtkContainer*>(window.window), grid);
    g_signal_connect(window.window, "map-event", reinterpret_cast<GCallback>(onPlaced), &window);
    g_signal_connect(window.window, "configure-event", reinterpret_cast<GCallback>(onPlaced), &window);
    g_signal_connect(window.window, "notify::is-active", reinterpret_cast<GCallback>(onActiveChanged), &window);
    gtk_widget_show_all(window.window);
    gtk_window_present(reinterpret_cast<GtkWindow*>(window.window));
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if ((argument == "--app-id" || argument == "--title") && i + 1 < argc) {
            (argument == "--app-id" ? options.appId : options.title) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--app-id ID] [--title TITLE]\n", argv[0]);
            return false;
        }
    }
    if (g_application_id_is_valid(options.appId.c_str()) == FALSE) {
        std::fprintf(stderr, "%s: not a valid application id: %s\n", argv[0], options.appId.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        return 2;
    }
    // Several copies run at once under different ids (and the same id in parallel tests), so
    // none of them asks to be the only instance.
    GtkApplication* application = gtk_application_new(options.appId.c_str(), G_APPLICATION_NON_UNIQUE);
    Window window;
    std::pair<Options*, Window*> state{&options, &window};
    g_signal_connect(application, "activate", reinterpret_cast<GCallback>(onActivate), &state);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(input, nullptr, nullptr);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, application);

    std::array<char*, 1> noArguments = {argv[0]};
    const int status = g_application_run(reinterpret_cast<GApplication*>(application), 1, noArguments.data());
    g_io_channel_unref(input);
    g_object_unref(application);
    return status;
}
