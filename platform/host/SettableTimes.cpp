/*
 * Takes a number from the environment, falling back on malformed or out-of-range text.
 */
#include "platform/host/SettableTimes.h"

#include <errno.h>
#include <stdlib.h>

uint32_t SettableTime(const char *variable, uint32_t fallback) {
    const char *text = getenv(variable);
    // strtoull itself would skip blanks and accept a sign.
    if (text == nullptr || *text < '0' || *text > '9')
        return fallback;
    char *end;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > fallback)
        return fallback;
    return static_cast<uint32_t>(value);
}
