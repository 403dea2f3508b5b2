// The kernels' program: its text (the build's, or an override), the build
// for a device with the options the kernels need, and the cache of built
// binaries that spares the compilation on the next start.
#include "gpu/opencl/opencl_internal.h"

#include <stdio.h>
#include <stdlib.h>

namespace ocl {

namespace {

const char BASE_OPTIONS[] = "-cl-std=CL1.2";
const char ROUNDED_OPTION[] = " -cl-fp32-correctly-rounded-divide-sqrt";

// Asks for the length first, then for the text. The length OpenCL reports counts the terminating
// zero, which the resize drops. A failed or empty first query gives an empty string.
std::string device_string(cl_device_id id, cl_device_info what) {
  size_t size = 0;
  if (clGetDeviceInfo(id, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "";
  std::string text(size, '\0');
  clGetDeviceInfo(id, what, size, &text[0], nullptr);
  text.resize(size - 1);
  return text;
}

std::string platform_name(cl_platform_id id) {
  size_t size = 0;
  if (clGetPlatformInfo(id, CL_PLATFORM_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
    return "";
  }
  std::string text(size, '\0');
  clGetPlatformInfo(id, CL_PLATFORM_NAME, size, &text[0], nullptr);
  text.resize(size - 1);
  return text;
}

// FNV-1a over the parts, each ended by a zero byte so that no two lists of
// parts run together into the same bytes.
uint64_t hash_parts(const std::vector<std::string> &parts) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const std::string &part : parts) {
    // The index runs one past the part's end, and that extra step hashes the zero byte. So {"ab",
    // "c"} goes in as a b 0 c 0, and {"a", "bc"} as a 0 b c 0.
    for (size_t i = 0; i <= part.size(); i++) {
      // Without the cast, a char above 127 would be sign-extended where char is signed and would
      // flip the upper bits of h as well.
      h ^= (unsigned char)(i < part.size() ? part[i] : '\0');
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

void print_build_log(cl_program program, cl_device_id id) {
  size_t size = 0;
  clGetProgramBuildInfo(program, id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  std::string log(size, '\0');
  if (size > 0) clGetProgramBuildInfo(program, id, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
  fprintf(stderr, "OpenCL: the kernels do not build for %s:\n%s\n",
          device_string(id, CL_DEVICE_NAME).c_str(), log.c_str());
}

// Returns a built program that the caller owns, or null when there are no hooks, no entry, or a
// binary the driver does not take. build_locked then compiles the text, so a miss is never an
// error.
cl_program from_cache_locked(device_context *ctx, const char *key, const char *options) {
  runtime_state &s = state();
  if (s.cache.load == nullptr) return nullptr;
  void *data = nullptr;
  size_t size = 0;
  if (s.cache.load(key, &data, &size) != 0 || data == nullptr) return nullptr;
  const unsigned char *binary = (const unsigned char *)data;
  cl_int binary_status = CL_SUCCESS, rc = CL_SUCCESS;
  cl_program program =
      clCreateProgramWithBinary(ctx->context, 1, &ctx->id, &size, &binary, &binary_status, &rc);
  // The hook hands over a buffer that free() must accept. It is released before the checks, so
  // every path below is rid of it.
  free(data);
  // rc reports on the call and binary_status on this device's binary; both must be good.
  if (rc != CL_SUCCESS || binary_status != CL_SUCCESS) {
    if (program != nullptr) clReleaseProgram(program);
    return nullptr;
  }
  // A program made from a binary must still be built before kernels can be created from it.
  if (clBuildProgram(program, 1, &ctx->id, options, nullptr, nullptr) != CL_SUCCESS) {
    clReleaseProgram(program);
    return nullptr;
  }
  return program;
}

// A failure here is silent: the program already works, and the next start merely compiles again.
void to_cache_locked(cl_program program, const char *key) {
  runtime_state &s = state();
  if (s.cache.store == nullptr) return;
  // The program has one device, so the array of sizes that OpenCL fills is this single value.
  size_t size = 0;
  if (clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr) !=
          CL_SUCCESS ||
      size == 0) {
    return;
  }
  std::vector<unsigned char> binary(size);
  unsigned char *out = binary.data();
  // OpenCL wants an array of pointers, one per device, so the size passed is that of one pointer
  // and not of the binary.
  if (clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof out, &out, nullptr) != CL_SUCCESS) {
    return;
  }
  // The bytes go away when this function returns, so the hook must have finished with them by
  // then.
  s.cache.store(key, binary.data(), size);
}

cudaError_t build_locked(device_context *ctx) {
  runtime_state &s = state();
  // Starts at zero so that a failed query counts as a device without the capability.
  cl_device_fp_config fp = 0;
  clGetDeviceInfo(ctx->id, CL_DEVICE_SINGLE_FP_CONFIG, sizeof fp, &fp, nullptr);
  if ((fp & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) == 0) {
    fprintf(stderr,
            "OpenCL: %s cannot divide floats correctly rounded, which the kernels' float "
            "division needs\n",
            device_string(ctx->id, CL_DEVICE_NAME).c_str());
    return cudaErrorNoKernelImageForDevice;
  }
  std::string options = std::string(BASE_OPTIONS) + ROUNDED_OPTION;
  std::string text =
      s.overridden ? s.override_text : std::string(opencl_program_text, opencl_program_text_size);
  // The key covers whatever the binary depends on: platform, device, versions, driver, options and
  // text. A new driver or an edited text gives another key, and the old binary is not looked up.
  std::string key = opencl_program_key(platform_name(s.platforms[ctx->device]).c_str(),
                                       device_string(ctx->id, CL_DEVICE_NAME).c_str(),
                                       device_string(ctx->id, CL_DEVICE_VERSION).c_str(),
                                       device_string(ctx->id, CL_DRIVER_VERSION).c_str(),
                                       options.c_str(), text.data(), text.size());
  cl_program program = from_cache_locked(ctx, key.c_str(), options.c_str());
  if (program != nullptr) {
    s.loaded++;
    ctx->program = program;
    return cudaSuccess;
  }
  const char *source = text.data();
  size_t length = text.size();
  cl_int rc = CL_SUCCESS;
  program = clCreateProgramWithSource(ctx->context, 1, &source, &length, &rc);
  if (rc != CL_SUCCESS) return error_from_cl(rc);
  rc = clBuildProgram(program, 1, &ctx->id, options.c_str(), nullptr, nullptr);
  if (rc != CL_SUCCESS) {
    if (rc == CL_BUILD_PROGRAM_FAILURE) print_build_log(program, ctx->id);
    clReleaseProgram(program);
    // Running out of memory keeps its own error; any other build failure is reported as no kernel
    // image for the device.
    return error_from_cl(rc) == cudaErrorMemoryAllocation ? cudaErrorMemoryAllocation
                                                          : cudaErrorNoKernelImageForDevice;
  }
  s.built++;
  // Only a program that built reaches the cache. The context owns it from the next line on, until
  // release_program_locked.
  to_cache_locked(program, key.c_str());
  ctx->program = program;
  return cudaSuccess;
}

}  // namespace

std::string opencl_program_key(const char *platform, const char *device, const char *version,
                               const char *driver, const char *options, const char *text,
                               size_t size) {
  // The text is taken by its size and may hold zero bytes; the other parts end at their first one.
  uint64_t h = hash_parts({platform, device, version, driver, options, std::string(text, size)});
  char key[32];
  // The prefix's 7 characters, 16 hex digits and the terminating zero take 24 of the 32 bytes.
  snprintf(key, sizeof key, "opencl-%016llx", (unsigned long long)h);
  return key;
}

// A failed build stays failed until the text changes or the runtime is
// reset: every launch returns its error, and the log is printed once.
cudaError_t program_locked(device_context *ctx) {
  // build_locked sets ctx->program only on success, so a context has either a program, or a
  // remembered error, or neither when no build was tried yet.
  if (ctx->program != nullptr) return cudaSuccess;
  if (ctx->program_error != cudaSuccess) return ctx->program_error;
  ctx->program_error = build_locked(ctx);
  return ctx->program_error;
}

// Puts the context back to the state before any build. The kernels go first, as they were made
// from the program, and clearing the error lets program_locked try again.
void release_program_locked(device_context *ctx) {
  for (auto &k : ctx->kernels) clReleaseKernel(k.second);
  ctx->kernels.clear();
  if (ctx->program != nullptr) clReleaseProgram(ctx->program);
  ctx->program = nullptr;
  ctx->program_error = cudaSuccess;
}

}  // namespace ocl

using namespace ocl;

void opencl_program_override(const char *text, size_t size) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // A null text brings back the build's own. The flag decides, not the string's length, so an
  // empty text that is not null is still an override.
  s.overridden = text != nullptr;
  s.override_text = text != nullptr ? std::string(text, size) : std::string();
  // Each context drops its program, so that its next program_locked builds from the text just set.
  // Slots without a context are null.
  for (device_context *ctx : s.contexts) {
    if (ctx != nullptr) release_program_locked(ctx);
  }
}

// Builds or loads the current context's program ahead of the first launch, through the same
// program_locked, so a failure is remembered here too.
int opencl_program_prepare(void) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  device_context *ctx = nullptr;
  cudaError_t e = current_context_locked(&ctx);
  if (e == cudaSuccess) e = program_locked(ctx);
  return record(e);
}

void opencl_set_program_cache(const opencl_program_cache *hooks) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // The hooks are copied, so the caller's struct need not outlive the call. Programs already built
  // stay; only later builds see the change.
  s.cache = hooks != nullptr ? *hooks : opencl_program_cache{nullptr, nullptr};
}

// Both counts are read under one lock and so belong together. Either pointer may be null.
void opencl_program_stats(int *built, int *loaded) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (built != nullptr) *built = s.built;
  if (loaded != nullptr) *loaded = s.loaded;
}
