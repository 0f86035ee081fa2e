// Hides and covers windows from outside, as a person does by minimising a window or putting another
// over it (the test display has no window manager that could do it):
//   xwindows unmap <window id>     takes the window off the screen
//   xwindows map <window id>       puts it back
//   xwindows cover                 shows a window over the whole screen until killed
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  if (argc == 3 && (strcmp(argv[1], "unmap") == 0 || strcmp(argv[1], "map") == 0)) {
    Window window = (Window)strtoul(argv[2], NULL, 0);
    if (strcmp(argv[1], "unmap") == 0) {
      XUnmapWindow(display, window);
    } else {
      XMapWindow(display, window);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "cover") == 0) {
    int screen = DefaultScreen(display);
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    Window cover = XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)DisplayWidth(display, screen),
                                 (unsigned)DisplayHeight(display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, cover);
    XSync(display, False);
    printf("covered\n");
    fflush(stdout);
    for (;;) pause();
  }
  fprintf(stderr, "usage: xwindows unmap|map <window id> | cover\n");
  return 2;
}
