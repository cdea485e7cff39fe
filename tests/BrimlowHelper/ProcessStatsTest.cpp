/*
 * Checks the memory figures parsed from a fixed status text, then that a live measurement gives
 * plausible values.
 */
#include "BrimlowHelper/ProcessStats.h"

#include <gtest/gtest.h>

namespace brimlow {
namespace {

TEST(ProcessStats, ReadsResidentAndFootprintFromTheStatusText) {
  const char* status =
      "Name:\tBrimlowHelper\n"
      "VmPeak:\t  900000 kB\n"
      "VmRSS:\t   51200 kB\n"
      "RssAnon:\t   30000 kB\n"
      "RssFile:\t   21200 kB\n"
      "VmSwap:\t     100 kB\n";
  ProcessStats stats = ProcessStats::fromStatusText(status);
  EXPECT_EQ(stats.residentBytes, 51200u * 1024);
  // The footprint is anonymous plus swapped memory, (30000 + 100) kB; file-backed pages are left
  // out.
  EXPECT_EQ(stats.footprintBytes, (30000u + 100u) * 1024);
  // A longer name that merely starts with VmRSS must not match, and a missing field reads as 0.
  EXPECT_EQ(ProcessStats::fromStatusText("Name:\tx\nVmRSSx: 5 kB\n").residentBytes, 0u);
}

TEST(ProcessStats, MeasuresThisProcess) {
  // volatile keeps the loop from being optimised away, so some processor time is spent before
  // measuring.
  volatile double spin = 0;
  for (int i = 0; i < 2'000'000; ++i) spin = spin + i;
  ProcessStats stats = ProcessStats::measure();
  EXPECT_GT(stats.residentBytes, 1u << 20);
  EXPECT_GT(stats.footprintBytes, 0u);
  EXPECT_LE(stats.footprintBytes, stats.residentBytes + (1ull << 30));
  EXPECT_GT(stats.cpuSeconds, 0);
}

}  // namespace
}  // namespace brimlow
