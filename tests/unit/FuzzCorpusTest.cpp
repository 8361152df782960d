// Replays the fuzz targets' seed corpora (every input that once found a
// fault is kept there by name) through the same checks, in every build.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/CommandLineCheck.h"
#include "tests/fuzz/DHCPOptionParserCheck.h"

namespace {

// Runs every input of tests/fuzz/corpus/<name>/ through `check`, which
// aborts on a broken check; returns how many it replayed.
int Replay(const char* name, void (*check)(const uint8_t*, size_t)) {
    const std::string dir = std::string(DORVAN_SOURCE_DIR) + "/tests/fuzz/corpus/" + name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "no corpus " << dir;
        return 0;
    }
    int replayed = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", e->d_name, input.size());
        check(input.data(), input.size());
        replayed++;
    }
    closedir(d);
    return replayed;
}

TEST(FuzzCorpus, DHCPOptionParserSeedsHoldEveryCheck) {
    EXPECT_GE(Replay("DHCPOptionParser", fuzzcheck::CheckInput), 5);
}

TEST(FuzzCorpus, CommandLineSeedsHoldEveryCheck) {
    EXPECT_GE(Replay("CommandLine", fuzzcheck::CheckCommandLine), 10);
}

} // namespace
