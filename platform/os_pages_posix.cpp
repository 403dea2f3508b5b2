#include "platform/os_pages.h"

#include <sys/mman.h>
#include <unistd.h>

size_t os_page_size(void) {
  static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
  return size;
}

// MAP_NORESERVE: a reservation counts against no commit limit; Linux gives
// pages as they are touched once they are made accessible.
void *os_pages_reserve(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool os_pages_commit(void *p, size_t bytes) {
  return mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool os_pages_guard(void *p, size_t bytes) { return mprotect(p, bytes, PROT_NONE) == 0; }

void os_pages_release(void *p, size_t bytes) { munmap(p, bytes); }
