// The runtime's one state and its errors: the last error, the calls that
// TOVRIK_STANDIN_FAIL makes fail, the sticky device fault, and the calls
// that read and reset them.
#include "gpu/standin/standin_internal.h"

#include <stdio.h>

namespace standin {

runtime_state &state(void) {
  // Never destroyed: worker and stream threads may still wait on it while
  // the process exits.
  static runtime_state *s = [] {
    runtime_state *r = new runtime_state;
    r->config = read_config();
    return r;
  }();
  return *s;
}

bool injected_fault(fault_op op) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  long n = ++s.calls[op];
  return s.config.fail_from[op] != 0 && n >= s.config.fail_from[op] && n <= s.config.fail_to[op];
}

// Records the first device fault since the last reset and prints its
// report: whoever wrote the kernel needs to know which barrier it was.
void device_fault(cudaError_t code, const char *message) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.sticky_error.load() != cudaSuccess) return;
  snprintf(s.fault_message, sizeof s.fault_message, "%s", message);
  s.sticky_error.store(code);
  fprintf(stderr, "CUDA stand-in: %s: %s\n", cudaGetErrorString(code), message);
}

}  // namespace standin

using namespace standin;

cudaError_t cudaGetLastError(void) {
  cudaError_t last = (cudaError_t)state().last_error.exchange(cudaSuccess);
  return sticky_error() != cudaSuccess ? sticky_error() : last;
}

cudaError_t cudaPeekAtLastError(void) {
  return sticky_error() != cudaSuccess ? sticky_error() : (cudaError_t)state().last_error.load();
}

const char *cudaGetErrorString(cudaError_t error) { return cuda_error_text(error); }

void standin_reset(void) {
  wait_device_idle();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  int workers = s.config.workers;
  s.config = read_config();
  if (s.pool != nullptr) s.config.workers = workers;  // a started pool keeps its size
  for (int i = 0; i < FAULT_OPS; i++) s.calls[i] = 0;
  s.last_error.store(cudaSuccess);
  s.sticky_error.store(cudaSuccess);
  s.fault_message[0] = '\0';
}

const char *standin_fault_message(void) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.fault_message;
}
