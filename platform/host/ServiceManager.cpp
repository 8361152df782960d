/*
 * Sends state messages to the service manager's datagram socket and marks text bound for the
 * journal with a priority on each line. The first notification moves the socket's name from the
 * environment into notifySocket, and later ones use that copy. Both routes to the journal first
 * ask IsJournalStream whether the descriptor really is the journal's, and leave the text unmarked
 * or unwritten if it is not.
 */
#include "platform/host/ServiceManager.h"

#include <grp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <string>
#include <unistd.h>

int LogGroupUnderService() {
    if (!getenv("LOGS_DIRECTORY"))
        return -1;
    group entry;
    group *found = nullptr;
    char buffer[4096];
    if (getgrnam_r("adm", &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return -1;
    return static_cast<int>(found->gr_gid);
}

namespace {

// The service manager's socket, kept when it leaves the environment.
std::string notifySocket;
bool notifySocketTaken = false;

void SendToServiceManager(const std::string &message) {
    if (!notifySocketTaken) {
        const char *path = getenv("NOTIFY_SOCKET");
        if (path)
            notifySocket = path;
        notifySocketTaken = true;
        // The daemon's children (the configuration command) are no services.
        unsetenv("NOTIFY_SOCKET");
    }
    const std::string &path = notifySocket;
    if (path.empty() || (path[0] != '/' && path[0] != '@'))
        return;
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A name that would fill sun_path is refused, so the zeroed structure always leaves a
    // terminating zero after a file path.
    if (path.size() >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@')
        address.sun_path[0] = 0; // an abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The length counts the name's own bytes and no padding, because trailing zeros would become
    // part of an abstract name. A failed send is ignored.
    ssize_t ignored =
        sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
    (void)ignored;
    close(fd);
}

} // namespace

void NotifyServiceReady() { SendToServiceManager("READY=1"); }

void NotifyServiceStatus(const char *text) { SendToServiceManager(std::string("STATUS=") + text); }

namespace {

// Kept between calls because one line may arrive in several buffers: "ab" and then "c\n" get a
// single "<3>", before the "a".
bool errorLineStart = true;

ssize_t WriteErrorLines(void *cookie, const char *buffer, size_t size) {
    FILE *err = static_cast<FILE *>(cookie);
    for (size_t i = 0; i < size; i++) {
        if (errorLineStart)
            fputs("<3>", err);
        fputc(buffer[i], err);
        errorLineStart = buffer[i] == '\n';
    }
    fflush(err);
    return static_cast<ssize_t>(size);
}

} // namespace

bool IsJournalStream(int fd) {
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st;
    // With "8:1234" the descriptor must have device 8 and inode 1234, so a stderr redirected
    // elsewhere fails although the variable is still inherited.
    return stream && sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(fd, &st) == 0 &&
           st.st_dev == device && st.st_ino == inode;
}

void WriteToJournal(JournalPriority priority, const char *text, size_t length) {
    if (length == 0 || !IsJournalStream(STDERR_FILENO))
        return;
    // The journal reads a "<N>" at a line's start as its priority.
    const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string lines;
    bool lineStart = true;
    for (size_t i = 0; i < length; i++) {
        if (lineStart)
            lines += prefix;
        lines += text[i];
        lineStart = text[i] == '\n';
    }
    // An unfinished last line is ended here, so that the next text starts a line of its own:
    // "a\nb" at priority 4 becomes "<4>a\n<4>b\n".
    if (!lineStart)
        lines += '\n';
    size_t done = 0;
    // A short write goes on from where it stopped; an error other than EINTR drops the rest.
    while (done < lines.size()) {
        ssize_t n = write(STDERR_FILENO, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

FILE *ErrorStreamForJournal(FILE *err) {
    if (!IsJournalStream(fileno(err)))
        return err;
    // There is no close hook, so closing the returned stream leaves `err` open.
    cookie_io_functions_t functions = {nullptr, WriteErrorLines, nullptr, nullptr};
    FILE *lines = fopencookie(err, "w", functions);
    if (!lines)
        return err;
    setvbuf(lines, nullptr, _IOLBF, 0);
    return lines;
}
