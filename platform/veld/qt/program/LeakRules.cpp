// Compiled into every program that links the Qt backend, in sanitizer builds only (see
// platform/veld/deps.cmake): the leak checker's built-in rules for such a program.
//
// - The font library Qt draws text with keeps its configuration and caches for the life of the
//   process on purpose; it frees them only when asked to, which Qt never does.
// - On an X display Qt opens its own message-bus connection on a thread of its own at start
//   (nothing of ours uses the bus); the bus library leaves that connection's read buffer behind
//   at exit.  A Qt program that only shows one empty window on an X display does the same.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n"
         "leak:libdbus-1.so\n";
}
