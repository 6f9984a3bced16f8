// A slow destination for the benchmarks and the crash harness, loaded with
// LD_PRELOAD: every fsync and fdatasync of the process first waits
// QM_FLUSH_DELAY_MS milliseconds (default 15), as a USB stick or an external
// disk keeps a flush waiting, then flushes as usual.
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

namespace {

void delay() {
  static long ms = [] {
    const char* v = getenv("QM_FLUSH_DELAY_MS");
    return v && *v ? atol(v) : 15L;
  }();
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  delay();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  delay();
  return real(fd);
}
