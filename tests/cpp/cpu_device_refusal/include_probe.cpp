// Compiled, never run: includes PROBE_HEADER, a header the CPU device build must refuse.
#include PROBE_HEADER
