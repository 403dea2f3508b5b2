// The OpenCL build's device block of the start-up report: what the device
// and its driver say of themselves, the program built for it or loaded from
// the cache of compiled programs, and which sieve it takes.
#ifndef TOVRIK_OPENCL_DEVICE_REPORT_H
#define TOVRIK_OPENCL_DEVICE_REPORT_H

#include "host/driver/device_setup.h"
#include "host/files/settings.h"

// Reports device `device` (the current one) and builds or loads its
// program; 1 when it cannot run the kernels.
int report_opencl_device(int device, settings *s, device_facts *facts);

#endif
