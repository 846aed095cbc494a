#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "shell/window_options.h"

namespace shell {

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
    return entry(&options);
  }
  std::fprintf(stderr, "kestrelvane-browser: the window module could not be loaded (%s); run with --serve instead\n",
               error.c_str());
  return 1;
}

}  // namespace shell
