#include "platform/os_pages.h"

#include <windows.h>

size_t os_page_size(void) {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return (size_t)info.dwPageSize;
  }();
  return size;
}

void *os_pages_reserve(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

// Commit charges the pages against the system's commit limit; physical
// memory still comes only as they are touched.
bool os_pages_commit(void *p, size_t bytes) {
  return VirtualAlloc(p, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

bool os_pages_guard(void *p, size_t bytes) {
  DWORD before;
  return VirtualProtect(p, bytes, PAGE_NOACCESS, &before) != 0;
}

// MEM_RELEASE gives back the whole reservation and takes no size.
void os_pages_release(void *p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }
