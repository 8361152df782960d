// Text files on Linux. A text line ends in a line feed here, so the C
// library's text mode and its binary mode are the same; TEXT_LINE_END is
// the one place that says so, and every text written goes through
// WriteTextAtOnce or ReplaceTextFile, which apply it.
#include "platform/host/TextFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const TEXT_LINE_END = "\n";

namespace {

std::string WithLineEnds(const char *text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n')
            out += TEXT_LINE_END;
        else
            out += text[i];
    }
    return out;
}

// `done` tells how much reached the file, also when the rest did not.
bool WriteAll(int fd, const std::string &data, size_t &done) {
    done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string HostPath(const char *path) {
    std::string host(path);
    for (char &c : host)
        if (c == '\\')
            c = '/';
    return host;
}

FILE *OpenTextFile(const char *path, const char *mode) {
    std::string hostMode;
    for (const char *m = mode; *m; m++)
        if (*m != 't')
            hostMode += *m;
    hostMode += 'e'; // not inherited by the commands the daemon runs
    return std::fopen(HostPath(path).c_str(), hostMode.c_str());
}

FILE *OpenOwnTextFileToAppend(const char *path, int (*newFileGroup)()) {
    const std::string host = HostPath(path);
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Made with O_EXCL, so only a file this call made gets the fixed mode;
    // the umask can only narrow 0640 in the moment before the fchmod.
    bool made = true;
    int fd = ::open(host.c_str(), flags | O_CREAT | O_EXCL, 0640);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = ::open(host.c_str(), flags);
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    if (made) {
        const int group = newFileGroup();
        if (group >= 0) {
            int ignored = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group));
            (void)ignored;
        }
        ::fchmod(fd, 0640);
    }
    FILE *file = ::fdopen(fd, "a");
    if (file == nullptr)
        ::close(fd);
    return file;
}

bool WriteTextAtOnce(FILE *file, const char *text, size_t length) {
    // One write() of the whole text: with O_APPEND the kernel places it at
    // the end of the file as one piece.
    const int fd = fileno(file);
    size_t done = 0;
    if (WriteAll(fd, WithLineEnds(text, length), done))
        return true;
    // A full disk can take the first part of the text and refuse the rest.
    // That part is taken back, or the next text would go on from inside
    // it; only while it is still the file's end (no other writer since).
    if (done > 0) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat st;
        if (end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end) {
            int ignored = ::ftruncate(fd, end - static_cast<off_t>(done));
            (void)ignored;
        }
    }
    return false;
}

ReplaceResult ReplaceTextFile(const char *path, const char *text, size_t length) {
    const std::string target = HostPath(path);
    std::string temporary = target + ".XXXXXX";
    // mkostemp creates with O_EXCL: a planted file or link is never opened.
    int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return REPLACE_OPEN_FAILED;
    // Read by every program that resolves names.
    ::fchmod(fd, 0644);
    size_t done = 0;
    bool written = WriteAll(fd, WithLineEnds(text, length), done) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(temporary.c_str());
        return REPLACE_WRITE_FAILED;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return REPLACE_RENAME_FAILED;
    }
    return REPLACED;
}
