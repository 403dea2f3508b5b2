/*
 * Tests another process by opening a handle to it and polling that handle without waiting.
 */
#include "platform/os_process.h"

#include <windows.h>

#include <stdlib.h>

int os_process_id(void) { return (int)GetCurrentProcessId(); }

int os_process_ended(int pid) {
  if (pid <= 0) return 0;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  // ERROR_INVALID_PARAMETER means no process has this id; other failures, such as access denied,
  // count as running.
  if (process == NULL) return GetLastError() == ERROR_INVALID_PARAMETER;
  // A handle can outlive its process: an ended one is signalled.
  DWORD waited = WaitForSingleObject(process, 0);
  CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

void os_kill_this_process(void) {
  TerminateProcess(GetCurrentProcess(), 137);
  abort();
}
