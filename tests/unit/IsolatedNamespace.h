// A fixture that runs each test in a network namespace of its own, so the
// named pipes and semaphores it makes meet no other test's (they are
// scoped to the network namespace). The old namespace is restored after.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class IsolatedNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0 || unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "a network namespace of its own needs root";
    }
    void TearDown() override {
        if (original >= 0) {
            setns(original, CLONE_NEWNET);
            close(original);
        }
    }
    int original = -1;
};

// A FILE* whose text can be read back.
class Capture {
public:
    Capture() { file = open_memstream(&buffer, &size); }
    ~Capture() {
        fclose(file);
        free(buffer);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string Text() {
        fflush(file);
        return std::string(buffer, size);
    }
    FILE* file;

private:
    char* buffer = nullptr;
    size_t size = 0;
};
