// One interface's address and flags, read and set through the stack.
#pragma once
#include "netconf/Router.h"
#include <cstdint>

extern const char *const InterfaceNames[10]; // lan0..lan8, then "lo" at 9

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

  private:
    int ifNumber_;
    int socket_;
    Router router_;
};
