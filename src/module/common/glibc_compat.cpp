// Linked into every extension module built by GCC on Linux, next to the static copy of
// libstdc++ (see corvane_extension_module in CMakeLists.txt).
//
// That libstdc++ was compiled against the build machine's glibc, and its reference-count
// and static-initialisation guard code reads `__libc_single_threaded`, a variable that
// glibc exports only since 2.32. Importing it would make the module refuse to load on
// older systems and cap the wheel at manylinux_2_32, although nothing else in it needs
// more than glibc 2.14. This module-local definition satisfies those references instead.
// Zero means "there may be other threads", which is always true for an extension module
// loaded into an interpreter, and only ever selects the atomic path, never a racy one.
// Hidden visibility keeps it out of the dynamic symbol table.

extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
