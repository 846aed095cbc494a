// The native save and open choosers over the main window. Called from a command task; the
// chooser lives on the GTK main thread and the caller waits for its answer.
#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <string>
#include <vector>

#include "shell/window/file_chooser.h"

namespace {

struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};

// One chooser run. It is allocated by the calling thread, handed to the GTK thread through the
// idle source, and deleted by on_response.
struct Job {
  bool save = true;
  std::string title, folder, name;
  std::vector<Filter> filters;
  std::promise<std::string> chosen;  // empty: cancelled
};

// "*.csv" matching any letter case ("*.[cC][sS][vV]"); "*" for every file.
std::string pattern_for(const std::string& extension) {
  if (extension == "*" || extension.empty()) return "*";
  std::string p = "*.";
  // Unsigned, because std::isalpha is undefined for negative char values, which UTF-8 bytes can
  // be.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // Glob characters go into brackets to stand for themselves: "a*b" becomes "*.[aA][*][bB]".
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// The window the chooser belongs to: the active top-level window, else the first visible one.
GtkWindow* owner_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* pick = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (gtk_window_is_active(w)) {
      pick = w;
      break;
    }
    // Only a fallback: the loop goes on, since a later window may be the active one.
    if (!pick) pick = w;
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(all);
  return pick;
}

// Ends the run on the GTK thread. Any answer but accept, or a choice without a local file name,
// leaves the path empty, which the waiting caller reads as cancelled.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<Job*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  job->chosen.set_value(path);
  // Safe once the value is set: the caller holds only the future, whose shared state outlives the
  // promise.
  delete job;
  g_object_unref(dialog);
}

// Runs once from the main loop and returns while the chooser is still open, so the loop keeps
// running; the answer arrives later in on_response.
gboolean show_chooser(gpointer data) {
  auto* job = static_cast<Job*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      job->title.c_str(), owner_window(), job->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      job->save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!job->folder.empty()) gtk_file_chooser_set_current_folder(chooser, job->folder.c_str());
  if (job->save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!job->name.empty()) gtk_file_chooser_set_current_name(chooser, job->name.c_str());
  }
  for (const auto& f : job->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // From here the response handler owns both the job and the dialog reference.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" int kestrelvane_file_chooser_run(const KvFileChooserRequest* request, void (*chosen)(void*, const char*),
                                            void* context) {
  auto* job = new Job;
  job->save = request->save != 0;
  // Null strings become empty ones, which show_chooser takes as no folder or name to set.
  job->title = request->title ? request->title : "";
  job->folder = request->folder ? request->folder : "";
  job->name = request->name ? request->name : "";
  for (std::size_t i = 0; i < request->filter_count; ++i) {
    const KvFileFilter& f = request->filters[i];
    Filter filter{f.name ? f.name : "", {}};
    for (std::size_t e = 0; e < f.extension_count; ++e) filter.patterns.push_back(pattern_for(f.extensions[e]));
    job->filters.push_back(std::move(filter));
  }
  // Must come before the job is queued: after that the GTK thread may answer and delete it at any
  // moment.
  auto answer = job->chosen.get_future();
  // Always queued on the main loop, which runs for as long as the window does.
  g_idle_add_full(G_PRIORITY_DEFAULT, show_chooser, job, nullptr);
  // Blocks until on_response answers. On the GTK main thread this would deadlock, since the loop
  // could never show the chooser.
  std::string path = answer.get();
  if (path.empty()) return 0;
  // The pointer belongs to the local string, so the callback must copy the path if it needs it
  // later.
  chosen(context, path.c_str());
  return 1;
}
