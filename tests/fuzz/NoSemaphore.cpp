// The per-interface semaphore, for the command-line target: parsing never
// reaches it (only a request's flow does), so any use ends the run. Linked
// instead of control/DaemonIFSem.cpp, which would bring the whole library.
#include <cstdlib>

#include "control/DaemonIFSem.h"

DaemonIFSem::DaemonIFSem(int, bool) { std::abort(); }
DaemonIFSem::~DaemonIFSem() = default;
int DaemonIFSem::Wait(int) { std::abort(); }
void DaemonIFSem::Post() { std::abort(); }
