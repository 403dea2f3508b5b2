// The family of native kernels a run of the CPU build uses, settled once at
// start-up from CPUKernels and this CPU's features, before any kernel runs.
#ifndef TOVRIK_CPU_KERNELS_H
#define TOVRIK_CPU_KERNELS_H

// A value that asks for one family (2 to 4) which this CPU cannot run is a
// WARNING and the default (1); the kernels are then kept to the family
// asked for, or may use every feature this CPU has. Prints the device
// report's line that names the family in use and returns the value the run
// goes on with.
int settle_cpu_kernels(int requested);

#endif
