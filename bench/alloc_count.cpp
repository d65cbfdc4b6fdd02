// Counts the calls that allocate heap memory (malloc, calloc, realloc, the aligned forms; C++'s
// operator new goes through malloc) in the process it is preloaded into, for bench/health.sh.
// On SIGUSR2 it appends "allocations N\n" to the file named by ALLOC_COUNT_FILE. Not part of the
// helper.
//   LD_PRELOAD=build/liballoc_count.so ALLOC_COUNT_FILE=/tmp/counts program ...
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<unsigned long long> g_allocations{0};
int g_out = -1;

void report(int) {
  // Async-signal-safe: no allocation, no stdio.
  char text[64];
  unsigned long long n = g_allocations.load(std::memory_order_relaxed);
  char digits[24];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  const char prefix[] = "allocations ";
  int len = 0;
  for (const char c : prefix) {
    if (c != '\0') {
      text[len++] = c;
    }
  }
  while (d > 0) {
    text[len++] = digits[--d];
  }
  text[len++] = '\n';
  if (g_out >= 0) {
    [[maybe_unused]] const auto written = ::write(g_out, text, static_cast<std::size_t>(len));
  }
}

__attribute__((constructor)) void start() {
  if (const char* path = std::getenv("ALLOC_COUNT_FILE")) {
    g_out = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  struct sigaction sa {};
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR2, &sa, nullptr);
}

void count() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  count();
  return __libc_realloc(p, size);
}

void* memalign(std::size_t align, std::size_t size) {
  count();
  return __libc_memalign(align, size);
}

void* aligned_alloc(std::size_t align, std::size_t size) {
  count();
  return __libc_memalign(align, size);
}

int posix_memalign(void** out, std::size_t align, std::size_t size) {
  count();
  void* p = __libc_memalign(align, size);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}

}  // extern "C"
