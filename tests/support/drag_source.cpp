// A small window that offers files for dragging, as a file manager does:
// the end-to-end tests press on it and drag through the display (xdotool)
// onto the program's window.
//
//   drag_source READY_FILE X Y URI...
//
// Shows a 120 x 120 window at X, Y; once it is on screen it creates
// READY_FILE. It ends when the drag ends, or after a minute.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
std::vector<std::string> uris;
std::string ready_file;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  if (FILE* file = std::fopen(ready_file.c_str(), "w")) std::fclose(file);
  return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 5) {
    std::fprintf(stderr, "usage: drag_source READY_FILE X Y URI...\n");
    return 2;
  }
  ready_file = argv[1];
  int x = std::stoi(argv[2]);
  int y = std::stoi(argv[3]);
  for (int i = 4; i < argc; ++i) uris.emplace_back(argv[i]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
