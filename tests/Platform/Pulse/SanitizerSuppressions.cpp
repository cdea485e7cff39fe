// libpulse and ONNX Runtime are not built for the thread sanitizer: they hand memory between
// their own threads (libpulse through lock-free channels, the runtime's intra-op pool through
// its own spinning hand-offs) in ways the sanitizer cannot see, which then shows up as races
// inside the libraries. Only reports with a frame in them are dropped; their mutexes stay
// visible, so our own accesses are still checked. libstdc++ is not built for it either: an
// exception held by an exception_ptr is counted with atomics inside the library, so the thread
// that drops the last count and frees it seems to race with a thread that read it earlier.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "race:libonnxruntime.so.1\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
