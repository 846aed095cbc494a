/* press_keys TITLE KEY...: waits (up to 30 s) for a window named TITLE on the X display, gives it
   the keyboard focus and presses each key (X keysym names such as Return, Escape, n, period). */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static Window find(Display* d, Window w, const char* title) {
  XTextProperty name;
  if (XGetWMName(d, w, &name) && name.value) {
    int same = strcmp((const char*)name.value, title) == 0;
    XFree(name.value);
    if (same) return w;
  }
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window w = 0;
  for (int i = 0; i < 300 && !w; ++i) {
    w = find(d, DefaultRootWindow(d), argv[1]);
    if (!w) usleep(100000);
  }
  if (!w) {
    fprintf(stderr, "no window named %s\n", argv[1]);
    return 1;
  }
  usleep(1500000); /* let the chooser fill in its folder and name */
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  usleep(300000);
  for (int i = 2; i < argc; ++i) {
    KeyCode k = XKeysymToKeycode(d, XStringToKeysym(argv[i]));
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    XSync(d, False);
    usleep(50000);
  }
  XCloseDisplay(d);
  return 0;
}
