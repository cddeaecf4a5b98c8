#pragma once

#include <QtGlobal>

// Figures of this process, for tests and benchmarks that print them (Linux).

// CPU seconds this process has used so far, all its threads, user and system time.
double processCpuSeconds();

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 if unknown.
qint64 statusKiB(const char *field);

// Starts a new peak for VmHWM (Linux: writing 5 to clear_refs); false where not allowed.
bool resetPeakRss();
