// Font caches that fontconfig and Pango keep for the life of the process are not leaks of ours;
// the leak checker of the sanitizer build is told so here (it reads this from the program).
#if defined(TV3_SANITIZED)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\n";
}
#endif
