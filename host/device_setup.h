// Start-up between the command line and the first assignment: banner,
// compile-time options, settings, device, buffers and the sieve's tables;
// and their release at the end of a normal run.
#ifndef TOVRIK_DEVICE_SETUP_H
#define TOVRIK_DEVICE_SETUP_H

#include "host/mystuff.h"

// 0 when everything is in place; 1 after the failure's message (the program
// then ends with exit code 1).
int device_setup(int device, mystuff_t *mystuff);
void device_cleanup(mystuff_t *mystuff);

#endif
