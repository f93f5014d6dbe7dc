// A GTK 3 window with one text field of known accessible name, description, placeholder and
// identifier, for the input families' desktop tests. It reports on standard output:
//   field X Y WIDTH HEIGHT   the field's place, in root coordinates
//   text NANOSECONDS TEXT    the field's whole text after a change, at CLOCK_MONOTONIC
// and quits when its standard input closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <ctime>

namespace {
long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void reportText(GtkEditable* editable, gpointer) {
    std::printf("text %lld %s\n", monotonicNanoseconds(), gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

gboolean reportPlace(gpointer entry) {
    GtkWidget* widget = GTK_WIDGET(entry);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr || !gtk_widget_get_mapped(widget)) return G_SOURCE_CONTINUE;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(window, &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    std::printf("field %d %d %d %d\n", x + allocation.x, y + allocation.y, allocation.width, allocation.height);
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

gboolean inputClosed(GIOChannel*, GIOCondition, gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}
}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "a11y probe");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Type here");
    AtkObject* accessible = gtk_widget_get_accessible(entry);
    atk_object_set_name(accessible, "Probe");
    atk_object_set_description(accessible, "The probe field");
    atk_object_set_accessible_id(accessible, "probe-field");
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(reportText), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    g_timeout_add(50, reportPlace, entry);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_HUP | G_IO_IN | G_IO_ERR), inputClosed, nullptr);
    gtk_main();
    return 0;
}
