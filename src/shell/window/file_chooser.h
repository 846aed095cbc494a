// The window module's file chooser as the back end calls it (C ABI, looked up by name):
// kestrelvane_file_chooser_run shows the desktop's native save or open chooser over the main
// window on the GTK main thread and blocks the calling (non-GTK) thread until it closes.
#pragma once

#include <cstddef>

extern "C" {

struct KvFileFilter {
  const char* name;
  const char* const* extensions;  // without the dot; "*" matches every file
  std::size_t extension_count;
};

struct KvFileChooserRequest {
  int save;            // 1: save chooser, 0: open chooser (one existing file)
  const char* title;
  const char* folder;  // the starting folder
  const char* name;    // the suggested file name (save), may be empty
  const KvFileFilter* filters;
  std::size_t filter_count;
};

// Returns 1 and calls `chosen(context, path)` once with the chosen path, or 0 when cancelled.
typedef int (*KvFileChooserRun)(const KvFileChooserRequest* request, void (*chosen)(void*, const char*),
                                void* context);
}
