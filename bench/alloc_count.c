// Counts heap allocations of the process it is preloaded into:
//   cc -O2 -shared -fPIC -o alloc_count.so bench/alloc_count.c
//   LD_PRELOAD=./alloc_count.so agent ...; kill -USR2 <pid>
// Each SIGUSR2 writes "allocs <n>" (calls of malloc, calloc, realloc and the
// aligned forms so far) and "live <bytes>" (the usable size of the blocks
// allocated and not yet freed) to the file named by ALLOC_COUNT_OUT, or to
// stderr.
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_uint_fast64_t count;
static atomic_int_fast64_t live;

static void* counted(void* p) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (p) atomic_fetch_add_explicit(&live, (int_fast64_t)malloc_usable_size(p), memory_order_relaxed);
  return p;
}

void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t m) { return counted(__libc_calloc(n, m)); }
void free(void* p) {
  if (p) atomic_fetch_sub_explicit(&live, (int_fast64_t)malloc_usable_size(p), memory_order_relaxed);
  __libc_free(p);
}
void* realloc(void* p, size_t n) {
  if (p) atomic_fetch_sub_explicit(&live, (int_fast64_t)malloc_usable_size(p), memory_order_relaxed);
  return counted(__libc_realloc(p, n));
}
void* memalign(size_t a, size_t n) { return counted(__libc_memalign(a, n)); }
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** p, size_t a, size_t n) {
  void* r = memalign(a, n);
  if (!r) return 12;  // ENOMEM
  *p = r;
  return 0;
}

static const char* out_path;

// Only async-signal-safe calls here: the digits are formatted by hand.
static int append(char* line, int len, const char* name, int_fast64_t v) {
  while (*name) line[len++] = *name++;
  if (v < 0) {
    line[len++] = '-';
    v = -v;
  }
  char digits[24];
  int nd = 0;
  do {
    digits[nd++] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (nd > 0) line[len++] = digits[--nd];
  line[len++] = '\n';
  return len;
}

static void report(int sig) {
  (void)sig;
  char line[80];
  int len = append(line, 0, "allocs ", (int_fast64_t)atomic_load_explicit(&count, memory_order_relaxed));
  len = append(line, len, "live ", atomic_load_explicit(&live, memory_order_relaxed));
  int fd = out_path ? open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : 2;
  if (fd < 0) return;
  ssize_t w = write(fd, line, (size_t)len);
  (void)w;
  if (fd != 2) close(fd);
}

__attribute__((constructor)) static void install(void) {
  out_path = getenv("ALLOC_COUNT_OUT");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, NULL);
}
