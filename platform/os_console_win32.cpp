#include "platform/os_console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>

static std::atomic<os_stop_handler> installed(nullptr);

// The system calls this on a thread of its own for each console event. For
// the end of the console or of the session, it ends the process when this
// returns; the handler is not expected to return then.
static BOOL WINAPI on_console_event(DWORD event) {
  os_stop_kind kind;
  switch (event) {
    case CTRL_C_EVENT: kind = OS_STOP_INTERRUPT; break;
    case CTRL_BREAK_EVENT: kind = OS_STOP_TERMINATE; break;
    case CTRL_CLOSE_EVENT: kind = OS_STOP_CONSOLE_CLOSED; break;
    case CTRL_LOGOFF_EVENT: kind = OS_STOP_LOGOFF; break;
    case CTRL_SHUTDOWN_EVENT: kind = OS_STOP_SHUTDOWN; break;
    default: return FALSE;
  }
  os_stop_handler handler = installed.load();
  if (handler == nullptr) return FALSE;
  handler(kind);
  return TRUE;
}

void os_stop_handler_install(os_stop_handler handler) {
  installed.store(handler);
  // A process started in a new process group (to be sent Ctrl-Break alone)
  // begins with Ctrl-C ignored; this program takes it.
  SetConsoleCtrlHandler(NULL, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The handler runs on a thread of its own here, not inside the interrupted
// code, so it may wait for the stream's lock: a printf under way (which
// holds it for the whole call while it writes character by character to
// the unbuffered stream) finishes first, and the message never lands in
// the middle of its text.
void os_console_write(const char *text) {
  HANDLE out = (HANDLE)_get_osfhandle(_fileno(stdout));
  if (out == INVALID_HANDLE_VALUE || out == NULL) return;
  _lock_file(stdout);
  size_t length = strlen(text);
  while (length > 0) {
    DWORD written = 0;
    DWORD chunk = length > 65536 ? 65536 : (DWORD)length;
    if (!WriteFile(out, text, chunk, &written, NULL) || written == 0) break;
    text += written;
    length -= written;
  }
  _unlock_file(stdout);
}

void os_exit_now(int code) {
  TerminateProcess(GetCurrentProcess(), (UINT)code);
  ExitProcess((UINT)code);
}

// Binary mode, so that "\n" is written as it is, byte for byte what the
// POSIX build writes. The C runtime has no line buffering (_IOLBF is full
// buffering there), so standard output is unbuffered: nothing printed
// waits in a buffer for a kill to lose. mingw-w64's printf then writes
// each character as it formats it (msvcrt's a whole call at once), which
// at a few lines a second costs nothing that counts.
void os_output_setup(void) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  setvbuf(stdout, NULL, _IONBF, 0);
}
