// Sanitizer suppressions, linked into every test program. They cover
// libraries that are not built with the sanitizer, whose own synchronisation it
// cannot see, so it reports races between their internal threads: Qt (network
// HTTP thread, painting thread pool, session bus, X connection), libdbus under Qt's
// D-Bus connection thread (the connection is made there and used from the main
// thread through Qt's own locks), glib and
// fontconfig under Qt, libxcb, libpulse, which hands packet buffers between
// connection threads through a lock-free list, and oneDNN, whose primitive cache
// is published between threads inside the library (its inline API then reads
// what the library wrote). Plumo's own code is not covered.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n"
           "race:libQt6Network.so\n"
           "race:libQt6DBus.so\n"
           "race:libdbus-1.so\n"
           "race:libQt6XcbQpa.so\n"
           "race:libglib-2.0.so\n"
           "race:libfontconfig.so\n"
           "race:libxcb.so\n"
           "race:libpulsecommon\n"
           "race:libdnnl.so\n"
           "race:dnnl::\n";
}
#endif

// LeakSanitizer: fontconfig keeps a small cache for the life of the process, which
// Qt's font database never releases.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
