// The front end's usage text, as the tests and fuzz checks expect it.
#pragma once

const char EXPECTED_USAGE[] =
    "\n"
    "Usage: dorvan /req interface | /rel interface | /iponly | /wait secs | /q\n"
    "\n"
    "Options\n"
    "\t/req    : request IP address for the specefied interface\n"
    "\t/rel    : release IP address for the specified interface\n"
    "\t/iponly : set IP address only for the specified interface\n"
    "\t/wait   : wait for the IP address to be assigned up to maximum secs\n"
    "\t/q      : quit dorvan daemon\n"
    "\n";
