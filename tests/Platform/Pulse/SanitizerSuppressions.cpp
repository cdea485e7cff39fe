// libpulse is not built for the thread sanitizer: it hands memory between its own threads
// through lock-free channels the sanitizer cannot see, which then shows up as races inside the
// library. Only reports with a libpulse frame are dropped; its mutexes stay visible, so our
// own accesses are still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n";
}
