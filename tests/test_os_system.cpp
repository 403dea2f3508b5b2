// The system of the platform layer on Linux: the processors this process
// may run on follow its affinity mask, and the memory is the one sysconf
// counts. The names, the processor's name and clock are checked where they
// are shown (the version line, the stand-in's start-up report).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_system.h"

// In a child, whose affinity this test may narrow: the count is that of
// the mask, not of the machine.
TEST(ProcessorCount, ThoseOfTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(os_processor_count(), CPU_COUNT(&allowed));
  EXPECT_GE(os_processor_count(), 1);
  for (int wanted : {1, 2}) {
    if (CPU_COUNT(&allowed) < wanted) continue;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; cpu++) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &narrow);
      taken++;
    }
    pid_t pid = fork();
    if (pid == 0) {
      if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) _exit(100);
      _exit(os_processor_count());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), wanted);
  }
}

TEST(PhysicalMemory, WhatSysconfCounts) {
  const uint64_t pages = (uint64_t)sysconf(_SC_PHYS_PAGES);
  const uint64_t page_size = (uint64_t)sysconf(_SC_PAGESIZE);
  EXPECT_GT(os_physical_memory(), 0u);
  EXPECT_EQ(os_physical_memory(), pages * page_size);
}
