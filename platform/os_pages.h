// Memory pages straight from the operating system: a range of addresses
// reserved without memory behind it, pages of it made readable and
// writable, pages made inaccessible again as guards, and the range given
// back. Memory committed here comes from the system only as it is first
// touched; what commit promises is that touching it will not fail.
#ifndef TOVRIK_OS_PAGES_H
#define TOVRIK_OS_PAGES_H

#include <stddef.h>

// The size of a page, the unit of commit and guard (4096 on x86-64).
size_t os_page_size(void);

// Reserves `bytes` of address space, no page of it accessible and none
// backed by memory; null when the system has no range that large. The
// start is a multiple of the page size (on Windows of 64 KiB).
void *os_pages_reserve(size_t bytes);

// Makes the pages of [p, p + bytes) inside a reservation readable and
// writable, zero-filled where they were not committed before; false when
// the system refuses (no memory for them). p and bytes are multiples of
// the page size.
bool os_pages_commit(void *p, size_t bytes);

// Makes the committed pages of [p, p + bytes) inaccessible, so that any
// access to them faults at once; their content is kept. p and bytes are
// multiples of the page size.
bool os_pages_guard(void *p, size_t bytes);

// Gives back a whole reservation: `p` as os_pages_reserve returned it, and
// the `bytes` it was asked for.
void os_pages_release(void *p, size_t bytes);

#endif
