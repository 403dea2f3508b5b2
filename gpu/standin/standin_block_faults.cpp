// The device faults of a block: a barrier or warp operation that not every
// thread of the block reaches, or a call that a thread cannot make. Each is
// reported with the threads it concerns, and the block then stops.
#include "gpu/standin/standin_internal.h"

#include <stdarg.h>
#include <stdio.h>

namespace standin {

// The operations as the fault reports name them.
const char *const warp_op_names[] = {"__syncwarp()",       "__ballot_sync()",   "__all_sync()",
                                     "__any_sync()",       "__shfl_sync()",     "__shfl_up_sync()",
                                     "__shfl_down_sync()", "__shfl_xor_sync()", "__activemask()"};

namespace {

const char *const block_op_names[] = {"__syncthreads()", "__syncthreads_count()",
                                      "__syncthreads_and()", "__syncthreads_or()"};

// "thread (x,y,z)" and what it does, for the fault report.
void describe_thread(const block_exec &b, int i, char *out, size_t size) {
  const block_thread &s = b.threads[(size_t)i];
  int n = snprintf(out, size, "thread (%u,%u,%u) ", s.index.x, s.index.y, s.index.z);
  if (n < 0 || (size_t)n >= size) return;
  out += n;
  size -= (size_t)n;
  if (s.state == T_DONE) {
    snprintf(out, size, "has exited");
  } else if (s.state == T_BLOCK_WAIT) {
    snprintf(out, size, "waits at %s at %s:%d", block_op_names[s.op], s.file, s.line);
  } else if (s.state == T_WARP_WAIT && s.op == STANDIN_ACTIVEMASK) {
    snprintf(out, size, "waits at %s at %s:%d", warp_op_names[s.op], s.file, s.line);
  } else if (s.state == T_WARP_WAIT) {
    snprintf(out, size, "waits at %s with mask 0x%08x at %s:%d", warp_op_names[s.op], s.mask,
             s.file, s.line);
  } else {
    snprintf(out, size, "runs");
  }
}

// The block's first fault: recorded for the device, and every thread that
// waits is resumed to unwind, every thread not started is ended.
void fault(block_exec &b, cudaError_t code, const char *message) {
  if (b.faulted) return;
  b.faulted = true;
  device_fault(code, message);
  for (int i = 0; i < b.n; i++) {
    block_thread &t = b.threads[(size_t)i];
    if (t.state == T_NEW) {
      t.state = T_DONE;
      b.done++;
    } else if (t.state == T_BLOCK_WAIT || t.state == T_WARP_WAIT) {
      t.state = T_READY;
      enqueue_thread(b, i);
    }
  }
}

}  // namespace

// A fault the running thread causes by its call: it unwinds at once.
[[noreturn]] void fault_here(block_exec &b, const char *format, ...) {
  char what[256], message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  uint3 t = b.threads[(size_t)b.current].index;
  snprintf(message, sizeof message, "in block (%u,%u,%u), thread (%u,%u,%u) %s", blockIdx.x,
           blockIdx.y, blockIdx.z, t.x, t.y, t.z, what);
  fault(b, cudaErrorIllegalInstruction, message);
  throw thread_abort();
}

// No thread can run and not all have ended, and the barrier cannot open:
// names a thread that waits and one that keeps it waiting.
void report_stuck(block_exec &b) {
  int waiter = -1, culprit = -1;
  for (int i = 0; i < b.n && waiter < 0; i++) {
    const block_thread &t = b.threads[(size_t)i];
    if (t.state != T_WARP_WAIT || t.op == STANDIN_ACTIVEMASK) continue;
    int base = i & ~31;
    for (int lane = 0; lane < 32; lane++) {
      const block_thread &o = b.threads[(size_t)(base + lane)];
      if ((t.mask >> lane & 1) && !(o.state == T_WARP_WAIT && o.op == t.op && o.mask == t.mask)) {
        waiter = i;
        culprit = base + lane;
        break;
      }
    }
  }
  if (waiter < 0) {
    waiter = b.first_waiter;
    culprit = b.mismatch;
    for (int i = 0; i < b.n && culprit < 0; i++) {
      if (b.threads[(size_t)i].state != T_BLOCK_WAIT) culprit = i;
    }
  }
  char a[256] = "", c[256] = "", message[512];
  if (waiter >= 0) describe_thread(b, waiter, a, sizeof a);
  if (culprit >= 0) describe_thread(b, culprit, c, sizeof c);
  snprintf(message, sizeof message, "in block (%u,%u,%u), %s, but %s", blockIdx.x, blockIdx.y,
           blockIdx.z, a, c);
  fault(b, cudaErrorIllegalInstruction, message);
}

}  // namespace standin
