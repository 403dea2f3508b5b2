// The GPU runtime's last error in the start-up's failure messages.
#ifndef TOVRIK_GPU_ERROR_H
#define TOVRIK_GPU_ERROR_H

// Prints the GPU runtime's last error, if any, and resets it.
void print_last_gpu_error(void);

#endif
