/*
 * Maps a runtime error code to a fixed English string through a single switch, keeping no state
 * and calling no runtime, so the result depends on the code alone.
 */
#include "gpu/cuda_api.h"

// The texts of the CUDA runtime for its codes, which the program prints
// beside the code when a call fails.
const char *cuda_error_text(cudaError_t error) {
  // Without a default label, a compiler that warns about unhandled enumerators can point out a
  // code added to cudaError but not here. The returned literals live as long as the program, so
  // callers must not free them.
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorDevicesUnavailable: return "CUDA-capable device(s) is/are busy or unavailable";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidKernelImage: return "device kernel image is invalid";
    case cudaErrorDeviceUninitialized: return "invalid device context";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    // Stream and event queries return this for work still pending, a status rather than a failure.
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
  }
  // Reached by values without an enumerator, which the enum's fixed int type permits: 4 matches no
  // case and ends here, while 999 has its own text.
  return "unrecognized error code";
}
