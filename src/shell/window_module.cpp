#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "shell/window_options.h"

namespace shell {
namespace {
// The loaded window module, set before its event loop starts.
std::atomic<void*> g_module{nullptr};
}  // namespace

// A symbol of the window module, or null when no window module runs (--serve, tests).
void* window_module_symbol(const char* name) {
  void* module = g_module.load();
  return module ? ::dlsym(module, name) : nullptr;
}

int run_window(const WindowOptions& options) {
  std::error_code ec;
  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  std::string error;
  for (const auto& candidate : {exe_dir / "kestrelvane-window.so", exe_dir / "../lib/kestrelvane-browser/kestrelvane-window.so"}) {
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      if (const char* e = ::dlerror()) error = e;
      continue;
    }
    auto entry = reinterpret_cast<int (*)(const WindowOptions*)>(::dlsym(module, "kestrelvane_window_run"));
    if (!entry) break;
    g_module = module;
    return entry(&options);
  }
  std::fprintf(stderr, "kestrelvane-browser: the window module could not be loaded (%s); run with --serve instead\n",
               error.c_str());
  return 1;
}

}  // namespace shell
