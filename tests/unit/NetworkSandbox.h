// A fixture for tests of the DHCP sockets and the interface configuration:
// a network namespace of the test's own (loopback up, further links made
// with Ip()) and a fresh working directory that receives "dorvan.log".
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "IsolatedNamespace.h"
#include "platform/tcpip/SocketExtras.h"

// What a shell command writes to its standard output.
inline std::string Output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

class NetworkSandbox : public IsolatedNamespace {
protected:
    void SetUp() override
    {
        IsolatedNamespace::SetUp();
        if (IsSkipped())
            return;
        // The thread's last request named a link of the namespace before.
        tcpip::NoteExchange(0);
        char previous[4096];
        ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
        previous_ = previous;
        char pattern[] = "/tmp/dorvan-unit.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        ASSERT_EQ(0, chdir(dir_.c_str()));
        if (std::system("ip link set lo up") != 0)
            GTEST_SKIP() << "the ip command is missing";
    }
    void TearDown() override
    {
        if (!previous_.empty()) {
            EXPECT_EQ(0, chdir(previous_.c_str()));
        }
        if (!dir_.empty()) {
            EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str()));
        }
        IsolatedNamespace::TearDown();
    }

    // Runs "ip ARGUMENTS" in the test's namespace.
    static void Ip(const std::string& arguments)
    {
        ASSERT_EQ(0, std::system(("ip " + arguments).c_str())) << arguments;
    }

    // The log's lines without their time stamps; the log is emptied.
    std::string TakeLog()
    {
        std::ifstream in(dir_ + "/dorvan.log");
        std::string line, text;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            text += (line.size() > 20 ? line.substr(20) : line) + "\n";
        }
        in.close();
        std::remove((dir_ + "/dorvan.log").c_str());
        return text;
    }

    std::string dir_;
    std::string previous_;
};
