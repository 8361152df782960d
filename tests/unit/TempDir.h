// A fresh temporary directory that the test works in; the previous
// working directory is restored and the directory removed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// Each test runs inside its own new directory, so relative paths it writes cannot clash with
// another test's. SetUp fills the two path members as it goes, and TearDown uses whichever are
// non-empty, since googletest runs TearDown even after a fatal failure in SetUp.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char previous[4096];
        ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
        previous_ = previous;
        // mkdtemp overwrites the six X's in place, so this must be a writable array.
        char pattern[] = "/tmp/dorvan-unit.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        ASSERT_EQ(0, chdir(dir_.c_str()));
    }
    void TearDown() override {
        if (!previous_.empty()) {
            EXPECT_EQ(0, chdir(previous_.c_str()));
        }
        // Runs after the chdir back, so the directory is not removed from under the process.
        if (!dir_.empty()) {
            EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str()));
        }
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string dir_;
    std::string previous_;
};
