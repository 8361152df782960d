// Whether a link still holds an address, and the kernel's notices that
// tell a lease thread at once when its link has lost its lease's address:
// removed by anyone (`ip address flush`, another program) or ended by the
// kernel when its lifetime ran out.
#pragma once
#include <cstdint>

// Whether lanN (0..8) holds the IPv4 address `address` (network order),
// as its primary address or not; false when lanN is gone. An address that
// cannot be asked for counts as held.
bool LinkHoldsAddress(int ifNumber, uint32_t address);

class AddressWatch {
  public:
    // Listens to the kernel's address notices from here on.
    explicit AddressWatch(int ifNumber);
    ~AddressWatch();
    AddressWatch(const AddressWatch &) = delete;
    AddressWatch &operator=(const AddressWatch &) = delete;

    // Readable when notices have come since the last Lost(); -1 when the
    // kernel gives none.
    int Descriptor() const { return fd_; }

    // Whether lanN no longer holds `address`. Reads the notices that came
    // since the last look; the kernel is asked only when one of them tells
    // of that address's removal, when notices were lost, or when there are
    // none to be had.
    bool Lost(uint32_t address);

  private:
    int ifNumber_;
    int fd_ = -1;
};
