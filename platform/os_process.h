// The running process as the operating system knows it: its id, whether
// another process has ended, and ending this one at once as a kill from
// outside would.
#ifndef TOVRIK_OS_PROCESS_H
#define TOVRIK_OS_PROCESS_H

// This process's id.
int os_process_id(void);

// 1 when the system knows that no process of this id runs (it has ended),
// 0 when one runs or when that cannot be told (another user's process
// counts as running).
int os_process_ended(int pid);

// Ends this process at once, without flushing or cleaning up anything, as
// a kill from outside would (SIGKILL on POSIX; TerminateProcess with exit
// code 137, what a shell reports for a SIGKILL, on Windows).
[[noreturn]] void os_kill_this_process(void);

#endif
