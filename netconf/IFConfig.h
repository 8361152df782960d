// One interface's address and flags, read and set through the stack.
#pragma once
#include <cstdint>

#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"

// The interfaces by number: lan0..lan8 (tcpip::LAN_COUNT), the ones the
// daemon configures, then the loopback interface.
const int IF_LOOPBACK = tcpip::LAN_COUNT;
const int IF_COUNT = IF_LOOPBACK + 1;
inline const char *const InterfaceNames[IF_COUNT] = {
    "lan0", "lan1", "lan2", "lan3", "lan4", "lan5", "lan6", "lan7", "lan8", "lo",
};

// The interface flag of the stack's up state. Cleared, the stack holds the
// interface down in its own view (its link stays up: no broadcast leaves
// through it, nothing arriving on it is delivered); set, it is up again.
const int32_t IF_FLAG_UP = 0x1;

// Runs "ifconfig.exe <name> <address>[ netmask <mask>][ 2>nul]" through the
// command interpreter; logs a failure; returns the command's result.
int RunIfconfig(int ifNumber, const char *addressText, const char *maskText);

class IFConfig {
  public:
    explicit IFConfig(int ifNumber);
    ~IFConfig();
    IFConfig(const IFConfig &) = delete;
    IFConfig &operator=(const IFConfig &) = delete;

    int GetAddress(uint32_t *address);               // 0, or -1 (nothing stored)
    int GetFlags(int32_t *flags);                    // 0, or -1 (nothing stored)
    int SetFlags(int32_t flags);                     // the request's result
    int SetAddress(uint32_t address, uint32_t mask); // RunIfconfig's result
    // The interface keeps `address` with `mask`, as SetAddress set it, for
    // `seconds` from now and then drops it (tcpip::LIFETIME_FOREVER: no
    // end); 0, or -1 (also when it does not hold that address).
    int SetAddressLifetime(uint32_t address, uint32_t mask, uint32_t seconds);

  private:
    // Names the interface in `record` and sends it with `request`.
    int Ask(unsigned long request, tcpip::InterfaceRecord &record);

    int ifNumber_;
    int socket_;
};
