/*
 * Passes the arguments to app::run, with a window entry or null.
 */
#include "lib.h"

#ifdef KV_HAVE_WINDOW
#include "shell/window/window.h"
#endif

int main(int argc, char** argv) {
#ifdef KV_HAVE_WINDOW
  return app::run(argc, argv, &shell::window::run);
#else
  return app::run(argc, argv, nullptr);
#endif
}
