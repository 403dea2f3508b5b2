#include <gtest/gtest.h>
#include "gpu/opencl/cuda_on_opencl.h"
const char opencl_program_text[] = "";
const unsigned long opencl_program_text_size = 0;
TEST(opencl, nothing) {}
