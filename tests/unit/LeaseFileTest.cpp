// The lease file and the status line: what an administrator reads about a
// lease, from a shell and from systemctl status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "Addresses.h"
#include "daemon/ServiceStatus.h"
#include "dhcp/DHCPOptionParser.h"
#include "daemon/LeaseFile.h"
#include "TempDir.h"
#include "tests/unit/Addresses.h"

namespace {


// Checks the two texts an administrator reads: the lease file, as text, as sourced by a shell and
// as a file on disk, and the one-line service status. The lease file tests share one constant
// lease and mostly take their options from Fill, which sets a server, a mask, two routers, one
// name server and, unless the pointer is null, a domain copied into a new array. The status test
// needs no lease; it sets the time zone before it compares clock times.
void Fill(DHCPOptionParser &options, const char *domain) {
    options.serverId = Ip("10.77.0.1");
    options.subnetMask = Ip("255.255.255.0");
    options.routerCount = 2;
    options.routers = new uint32_t[2]{Ip("10.77.0.1"), Ip("10.77.0.2")};
    options.dnsCount = 1;
    options.dnsServers = new uint32_t[1]{Ip("10.77.0.53")};
    if (domain != nullptr) {
        options.domainName = new char[std::strlen(domain) + 1];
        std::strcpy(options.domainName, domain);
    }
}

// The four numbers are lease clock readings, not dates: obtained at 100, T1 at 1900, T2 at 3250
// and expiry at 3700. The text turns each into wall time by its distance from now; with the clock
// at 160 and the wall at 1766000000, the reading 100 is 60 seconds ago, 1765999940.
const LeaseRecord LEASE = {Ip("10.77.0.57"), Ip("255.255.255.0"), 100, 1900, 3250, 3700, 0};

TEST(LeaseFileText, KeyValueLinesWithWallClockTimes) {
    DHCPOptionParser options;
    Fill(options, "corp.example");
    // The lease clock reads 160 when the wall clock reads 1766000000.
    EXPECT_EQ("ADDRESS=10.77.0.57\n"
              "MASK=255.255.255.0\n"
              "ROUTERS='10.77.0.1 10.77.0.2'\n"
              "DNS='10.77.0.53'\n"
              "DOMAIN='corp.example'\n"
              "SERVER=10.77.0.1\n"
              "OBTAINED=1765999940\n"
              "T1=1766001740\n"
              "T2=1766003090\n"
              "EXPIRY=1766003540\n"
              "IPONLY=no\n",
              LeaseFileText(LEASE, options, 160, 1766000000LL));
}

// A lease requested with /iponly says so: the name-server units pass
// nothing of it on.
TEST(LeaseFileText, IpOnlyLeaseSaysSo) {
    DHCPOptionParser options;
    Fill(options, "corp.example");
    LeaseRecord ipOnly = LEASE;
    ipOnly.ipOnly = 1;
    const std::string text = LeaseFileText(ipOnly, options, 100, 1000);
    // The newlines on both sides make the match a whole line, not the tail of another key.
    EXPECT_NE(std::string::npos, text.find("\nIPONLY=yes\n")) << text;
}

// The keys stay in the file with empty values, so a shell that sources it overwrites what it held
// from an earlier lease.
TEST(LeaseFileText, NoListsNoDomain) {
    DHCPOptionParser options;
    options.serverId = Ip("10.77.0.1");
    const std::string text = LeaseFileText(LEASE, options, 100, 1000);
    EXPECT_NE(std::string::npos, text.find("ROUTERS=''\nDNS=''\nDOMAIN=''\n")) << text;
}

// A server chooses the domain name: sourcing the file runs nothing of it
// and gives it back with every dangerous byte as '?'.
TEST_F(InTempDir, LeaseFileSourcedByAShellRunsNothing) {
    // Each name tries another way out of the single quotes or into a command: a closing quote,
    // both forms of command substitution, a line break, a backslash before the quote, and bytes
    // outside ASCII.
    const char *domains[] = {
        "x'; touch pwned; echo '",
        "$(touch pwned)",
        "`touch pwned`",
        "a\nDOMAIN=evil\ntouch pwned",
        "a\\'; touch pwned #",
        "\xe2\x80\x99; touch pwned",
    };
    for (const char *domain : domains) {
        SCOPED_TRACE(domain);
        DHCPOptionParser options;
        Fill(options, domain);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the shell reads it.
        std::ofstream("lan0.lease") << LeaseFileText(LEASE, options, 100, 1000);
        // printf adds no newline, so the size of the file domain is that of the value. The &&
        // chain makes the exit status nonzero if sourcing fails or the address or name server is
        // wrong.
        const int rc = std::system("sh -c '. ./lan0.lease && printf %s \"$DOMAIN\" > domain && "
                                   "[ \"$ADDRESS\" = 10.77.0.57 ] && [ \"$DNS\" = 10.77.0.53 ]'");
        EXPECT_EQ(0, rc);
        EXPECT_FALSE(Exists("pwned"));
        const std::string read = ReadFile("domain");
        // Bytes are replaced one for one, so the length must not change.
        EXPECT_EQ(std::strlen(domain), read.size());
        EXPECT_EQ(std::string::npos, read.find_first_of(std::string("'\n\x80\xe2"))) << read;
    }
}

// The file is made whole beside the resolver file, readable by all, and
// removed again.
TEST_F(InTempDir, LeaseFileIsWrittenBesideTheResolverFileAndRemoved) {
    ASSERT_EQ(0, mkdir("etc", 0755));
    // WriteLeaseFile takes no path; ETC has to name the directory before the call.
    setenv("ETC", (dir_ + "/etc").c_str(), 1);
    DHCPOptionParser options;
    Fill(options, "corp.example");
    WriteLeaseFile(3, LEASE, options);
    struct stat st;
    ASSERT_EQ(0, stat("etc/lan3.lease", &st));
    // The mask 07777 drops the file type bits and keeps the permission and special bits.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(0u, ReadFile("etc/lan3.lease").find("ADDRESS=10.77.0.57\n"));
    RemoveLeaseFile(3);
    EXPECT_FALSE(Exists("etc/lan3.lease"));
    unsetenv("ETC");
}

TEST(StatusLineText, EachInterfaceItsStateAddressAndNextStep) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t noon = 1765972800; // 2025-12-17 12:00:00 UTC
    struct Case {
        InterfaceStatus interfaces[tcpip::LAN_COUNT];
        const char *line;
    };
    // The state picks the wording of the time: renew when BOUND, rebind when RENEWING, expires
    // when REBINDING, waiting since when INIT. Blank entries are left out but keep their number,
    // so the third entry is lan2. Thirteen hours after noon is the next day, and that line carries
    // the date.
    const Case cases[] = {
        {{}, "no interfaces"},
        {{{BOUND, Ip("10.77.0.57"), noon + 900}}, "lan0 BOUND 10.77.0.57 renew at 12:15:00"},
        {{{}, {RENEWING, Ip("10.77.1.9"), noon + 3600}}, "lan1 RENEWING 10.77.1.9 rebind at 13:00:00"},
        {{{REBINDING, Ip("10.77.0.57"), noon + 13 * 3600}},
         "lan0 REBINDING 10.77.0.57 expires at 2025-12-18 01:00:00"},
        {{{BOUND, Ip("10.77.0.57"), noon + 900}, {}, {INIT, 0, noon - 12}},
         "lan0 BOUND 10.77.0.57 renew at 12:15:00; lan2 INIT waiting since 11:59:48"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.line, StatusLineText(c.interfaces, noon));
    unsetenv("TZ");
    tzset();
}

} // namespace
