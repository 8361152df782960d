// The table of what the stack keeps for each socket beyond the kernel's own
// state (SocketExtras.h), found by descriptor and checked against the
// socket's inode, since descriptors are reused.
#include "platform/tcpip/SocketExtras.h"
#include "platform/tcpip/StackRequests.h"

#include <cerrno>
#include <map>
#include <sys/stat.h>

namespace tcpip {

std::mutex tableLock;

namespace {

std::map<int, std::shared_ptr<SocketExtras>> table;

bool InodeOf(int s, ino_t *inode) {
    struct stat st;
    if (::fstat(s, &st) != 0)
        return false;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    *inode = st.st_ino;
    return true;
}

} // namespace

// The extras of socket s, made when `make` is true; nullptr otherwise.
// An entry left behind by a closed socket whose number was reused is dropped.
std::shared_ptr<SocketExtras> Extras(int s, bool make) {
    ino_t inode;
    if (s < 0 || !InodeOf(s, &inode))
        return nullptr;
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = table.find(s);
    if (it != table.end() && it->second->inode != inode) {
        table.erase(it);
        it = table.end();
    }
    if (it != table.end())
        return it->second;
    if (!make)
        return nullptr;
    auto extras = std::make_shared<SocketExtras>();
    extras->inode = inode;
    table[s] = extras;
    return extras;
}

std::shared_ptr<SocketExtras> Receiver(int s) {
    auto extras = Extras(s, false);
    return extras && extras->own.fd >= 0 ? extras : nullptr;
}

std::vector<std::shared_ptr<SocketExtras>> AllExtras() {
    std::vector<std::shared_ptr<SocketExtras>> all;
    std::lock_guard<std::mutex> guard(tableLock);
    for (auto &entry : table)
        all.push_back(entry.second);
    return all;
}

void ForgetSocket(int s) {
    std::lock_guard<std::mutex> guard(tableLock);
    table.erase(s);
}

} // namespace tcpip
