// A GTK 3 window with two text fields of known accessible name, description, placeholder and
// identifier, for the input families' desktop tests. It reports on standard output:
//   second X Y WIDTH HEIGHT  the second field's place ("Second"), in root coordinates
//   field X Y WIDTH HEIGHT   the first field's place ("Probe"), once both are placed
//   text NANOSECONDS TEXT    a field's whole text after a change, at CLOCK_MONOTONIC
// and quits when its standard input closes.
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <ctime>

namespace {
std::array<GtkWidget*, 2> fields{};

long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void reportText(GtkEditable* editable, gpointer) {
    std::printf("text %lld %s\n", monotonicNanoseconds(), gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

void reportPlace(GtkWidget* widget, const char* label) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    std::printf("%s %d %d %d %d\n", label, x + allocation.x, y + allocation.y, allocation.width, allocation.height);
    std::fflush(stdout);
}

gboolean reportPlaces(gpointer) {
    for (GtkWidget* field : fields) {
        if (gtk_widget_get_window(field) == nullptr || !gtk_widget_get_mapped(field)) return G_SOURCE_CONTINUE;
    }
    reportPlace(fields[1], "second");
    reportPlace(fields[0], "field");
    return G_SOURCE_REMOVE;
}

GtkWidget* newField(const char* name, const char* description, const char* placeholder, const char* identifier) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
    AtkObject* accessible = gtk_widget_get_accessible(entry);
    atk_object_set_name(accessible, name);
    atk_object_set_description(accessible, description);
    atk_object_set_accessible_id(accessible, identifier);
    g_signal_connect(entry, "changed", G_CALLBACK(reportText), nullptr);
    return entry;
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
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    fields[0] = newField("Probe", "The probe field", "Type here", "probe-field");
    fields[1] = newField("Second", "The second field", "Or here", "second-field");
    for (GtkWidget* field : fields) gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    g_timeout_add(50, reportPlaces, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_HUP | G_IO_IN | G_IO_ERR), inputClosed, nullptr);
    gtk_main();
    return 0;
}
