// Replays the fuzz target's seed corpus (every input that once found a
// fault is kept there by name) through the same checks, in every build.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/DHCPOptionParserCheck.h"

namespace {

TEST(FuzzCorpus, DHCPOptionParserSeedsHoldEveryCheck) {
    const std::string dir = std::string(DORVAN_SOURCE_DIR) + "/tests/fuzz/corpus/DHCPOptionParser";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d) << dir;
    int replayed = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", e->d_name, input.size());
        fuzzcheck::CheckInput(input.data(), input.size()); // aborts on a broken check
        replayed++;
    }
    closedir(d);
    EXPECT_GE(replayed, 5);
}

} // namespace
