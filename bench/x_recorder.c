/* A small X client for the backend benchmark: opens a titled window and appends every
 * character it receives (decoded by Xlib's input context), and one line per button press or
 * release ("P1 x y" / "R1 x y"), to the files named on its command line. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: x_recorder TITLE TEXT_FILE BUTTON_FILE\n");
    return 2;
  }
  setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 600, 400, 0, 0, 0xf0f0f0);
  XStoreName(d, w, argv[1]);
  XSelectInput(d, w, KeyPressMask | ButtonPressMask | ButtonReleaseMask);
  XMapWindow(d, w);
  XIM im = XOpenIM(d, NULL, NULL, NULL);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w, NULL) : NULL;
  FILE* text = fopen(argv[2], "a");
  FILE* buttons = fopen(argv[3], "a");
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress && ic) {
      char buf[64];
      KeySym sym;
      Status st;
      int n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &sym, &st);
      if ((st == XLookupChars || st == XLookupBoth) && n > 0) {
        fwrite(buf, 1, (size_t)n, text);
        fflush(text);
      }
    } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
      fprintf(buttons, "%c%u %d %d\n", ev.type == ButtonPress ? 'P' : 'R', ev.xbutton.button, ev.xbutton.x_root,
              ev.xbutton.y_root);
      fflush(buttons);
    }
  }
}
