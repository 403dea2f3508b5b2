// The processor's own description of itself: the CPUID instruction and
// XGETBV, the register state the operating system saves. Not a question to
// the system but an instruction, which each compiler offers in its own way.
#ifndef TOVRIK_OS_CPU_H
#define TOVRIK_OS_CPU_H

#include <stdint.h>

struct os_cpuid_registers {
  uint32_t eax, ebx, ecx, edx;
};

// CPUID of a leaf and subleaf: 1 with the four registers, or 0 with them
// all zero where the processor has no CPUID (not an x86 one). The processor
// itself answers a leaf beyond the highest of its range (leaf 0's or leaf
// 0x80000000's EAX) with the data of another leaf: callers check the range
// first.
int os_cpuid(uint32_t leaf, uint32_t subleaf, os_cpuid_registers *out);

// XGETBV of register `index` (0: XCR0, the state components the operating
// system saves). It faults unless CPUID leaf 1 reports OSXSAVE (ECX bit
// 27): callers check that first. 0 where there is no such instruction.
uint64_t os_xgetbv(uint32_t index);

// The processor's brand string (CPUID leaves 0x80000002 to 0x80000004) as
// it gives it, padding blanks and all, in text[0..48]: 1, or 0 with text
// empty where the processor has none.
int os_cpu_brand(char text[49]);

#endif
