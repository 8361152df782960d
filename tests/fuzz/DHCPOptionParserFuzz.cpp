// libFuzzer target for the option decoder: the bytes come from the network.
#include "DHCPOptionParserCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::CheckInput(data, size);
    return 0;
}
