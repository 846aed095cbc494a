/* press_keys TITLE KEY...: waits (up to 30 s) for a window named TITLE on the X display, gives it
   the keyboard focus and presses each key: an X keysym name (Return, Escape, n, period), a chord
   with ctrl+ or shift+ in front (ctrl+l), or text:TEXT, which types TEXT character by character
   (printable ASCII, shifted where the keyboard needs it). */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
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

/* Presses and releases `sym`, holding the modifier keysym `mod` (0: none) around it; a keysym
   reached only with Shift gets Shift too. 0 when the keyboard has no key for it. */
static int press(Display* d, KeySym sym, KeySym mod) {
  KeyCode k = XKeysymToKeycode(d, sym);
  if (!k) return 0;
  KeyCode shift = 0;
  if (XkbKeycodeToKeysym(d, k, 0, 0) != sym && XkbKeycodeToKeysym(d, k, 0, 1) == sym)
    shift = XKeysymToKeycode(d, XK_Shift_L);
  KeyCode m = mod ? XKeysymToKeycode(d, mod) : 0;
  if (m) XTestFakeKeyEvent(d, m, True, 0);
  if (shift) XTestFakeKeyEvent(d, shift, True, 0);
  XTestFakeKeyEvent(d, k, True, 0);
  XTestFakeKeyEvent(d, k, False, 0);
  if (shift) XTestFakeKeyEvent(d, shift, False, 0);
  if (m) XTestFakeKeyEvent(d, m, False, 0);
  XSync(d, False);
  usleep(50000);
  return 1;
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
  int ok = 1;
  for (int i = 2; i < argc; ++i) {
    const char* key = argv[i];
    if (strncmp(key, "text:", 5) == 0) {
      for (const char* c = key + 5; *c; ++c) ok &= press(d, (KeySym)(unsigned char)*c, 0);
    } else if (strncmp(key, "ctrl+", 5) == 0) {
      ok &= press(d, XStringToKeysym(key + 5), XK_Control_L);
    } else if (strncmp(key, "shift+", 6) == 0) {
      ok &= press(d, XStringToKeysym(key + 6), XK_Shift_L);
    } else {
      ok &= press(d, XStringToKeysym(key), 0);
    }
  }
  XCloseDisplay(d);
  if (!ok) fprintf(stderr, "a key is not on the keyboard\n");
  return ok ? 0 : 1;
}
