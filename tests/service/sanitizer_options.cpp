// Options for the sanitizer build of this test binary (ignored by other builds).
// The tests open and close the simulated library many times, each copy with thread-local
// storage; the sanitizer runtime of g++ 12 mis-tracks dynamic TLS blocks in that case and its
// leak checker then crashes at exit. Without the TLS interception the leak checker can only
// report more, never hide a leak.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
