// Long waits of the product that a test may shorten through the
// environment (dorvan(8), ENVIRONMENT), so that it need not wait them out.
#pragma once
#include <cstdint>

// The whole number of seconds in `variable`, when it is set to one from 1
// to `fallback`; otherwise `fallback`. A time can be shortened, never made
// longer.
uint32_t SettableTime(const char *variable, uint32_t fallback);
