// libFuzzer target for the front end's command-line parser: the arguments
// come from whoever runs the program.
#include "CommandLineCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::CheckCommandLine(data, size);
    return 0;
}
