// The activity log. Each call formats its whole line in memory and hands
// it to the file in one write while it holds the log's lock, so lines of
// threads never mix, and with the file opened for appending the lines of
// other processes cannot either.
#include "log/LogPrintf.h"

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/host/TextFile.h"

namespace {

const char LOG_FILE_NAME[] = "dorvan.log";

std::mutex logLock;

// Printable ASCII stays. The C0 and C1 controls (a terminal reads 0x9B as
// CSI) and DEL become '?', and so does every other byte above 0x7F: text
// from the network has no declared character set, and a stray byte of
// UTF-8 or a lead byte that swallows the next ones is nothing a log or a
// resolver file should carry.
char SafeChar(unsigned char c) { return (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c); }

// Formats one conversion with the C library's printf.
template <typename T> void Put(std::string &out, const std::string &spec, T value) {
    char small[64];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&big[0], big.size(), spec.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}

enum Length { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_Z, LEN_J, LEN_T, LEN_BIG_L };

Length TakeLength(const char *&p) {
    switch (*p) {
    case 'h':
        if (p[1] == 'h') {
            p += 2;
            return LEN_HH;
        }
        p++;
        return LEN_H;
    case 'l':
        if (p[1] == 'l') {
            p += 2;
            return LEN_LL;
        }
        p++;
        return LEN_L;
    case 'z':
        p++;
        return LEN_Z;
    case 'j':
        p++;
        return LEN_J;
    case 't':
        p++;
        return LEN_T;
    case 'L':
        p++;
        return LEN_BIG_L;
    default:
        return LEN_NONE;
    }
}

// The caller's text: a null pointer prints as nothing, and control
// characters become '?', so no argument can end a line or start another.
void PutText(std::string &out, const std::string &spec, const char *text, int precision) {
    std::string safe;
    if (text != nullptr) {
        size_t n = precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : std::strlen(text);
        safe.reserve(n);
        for (size_t i = 0; i < n; i++)
            safe += SafeChar(static_cast<unsigned char>(text[i]));
    }
    Put(out, spec, safe.c_str());
}

// printf's conversions, one at a time: each argument is taken by its
// conversion and length and formatted with its own flags, width and
// precision, so that %s can be treated as above.
std::string FormatMessage(const char *format, va_list args) {
    std::string out;
    const char *p = format;
    while (*p) {
        if (*p != '%') {
            const char *run = p;
            while (*p && *p != '%')
                p++;
            out.append(run, static_cast<size_t>(p - run));
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        std::string spec = "%";
        while (*p && std::strchr("-+ #0'", *p))
            spec += *p++;
        if (*p == '*') {
            spec += std::to_string(va_arg(args, int));
            p++;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p)))
                spec += *p++;
        }
        int precision = -1;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                precision = va_arg(args, int);
                p++;
            } else {
                precision = 0;
                while (std::isdigit(static_cast<unsigned char>(*p)))
                    precision = precision * 10 + (*p++ - '0');
            }
            if (precision >= 0)
                spec += "." + std::to_string(precision);
        }
        const char *lengthText = p;
        Length length = TakeLength(p);
        const std::string lengthSpec(lengthText, static_cast<size_t>(p - lengthText));
        const char conversion = *p;
        if (conversion == '\0') {
            out.append(start); // an unfinished conversion is printed as it stands
            break;
        }
        p++;
        const std::string full = spec + lengthSpec + conversion;
        switch (conversion) {
        case 'd':
        case 'i':
            switch (length) {
            case LEN_L:
                Put(out, full, va_arg(args, long));
                break;
            case LEN_LL:
                Put(out, full, va_arg(args, long long));
                break;
            case LEN_Z:
                Put(out, full, va_arg(args, ptrdiff_t));
                break;
            case LEN_J:
                Put(out, full, va_arg(args, intmax_t));
                break;
            case LEN_T:
                Put(out, full, va_arg(args, ptrdiff_t));
                break;
            default:
                Put(out, full, va_arg(args, int));
                break;
            }
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (length) {
            case LEN_L:
                Put(out, full, va_arg(args, unsigned long));
                break;
            case LEN_LL:
                Put(out, full, va_arg(args, unsigned long long));
                break;
            case LEN_Z:
                Put(out, full, va_arg(args, size_t));
                break;
            case LEN_J:
                Put(out, full, va_arg(args, uintmax_t));
                break;
            case LEN_T:
                Put(out, full, va_arg(args, size_t));
                break;
            default:
                Put(out, full, va_arg(args, unsigned));
                break;
            }
            break;
        case 'c':
            Put(out, spec + conversion, va_arg(args, int));
            break;
        case 's':
            PutText(out, spec + conversion, va_arg(args, const char *), precision);
            break;
        case 'p':
            Put(out, spec + conversion, va_arg(args, void *));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == LEN_BIG_L)
                Put(out, full, va_arg(args, long double));
            else
                Put(out, spec + conversion, va_arg(args, double));
            break;
        case 'n':
            (void)va_arg(args, void *); // writes nothing anywhere
            break;
        default:
            out.append(start, static_cast<size_t>(p - start)); // unknown: printed as it stands
            break;
        }
    }
    return out;
}

// The first entry whose text is part of the format gives the priority.
struct LineKind {
    const char *text;
    JournalPriority priority;
};
const LineKind LINE_KINDS[] = {
    {"failed", JOURNAL_ERROR},             // a call, the command, the resolver file
    {"not set!!!", JOURNAL_ERROR},         // the lease's address could not be set
    {"does not let", JOURNAL_ERROR},       // who holds the client port, after its bind failed
    {"Lease expired", JOURNAL_WARNING},    // no renewal before the lease ran out
    {"is gone", JOURNAL_WARNING},          // the lease's address left its link
    {"Ooops", JOURNAL_WARNING},            // a reply refused
    {"within", JOURNAL_WARNING},           // replies came, never the awaited one
    {"%s : %s\n", JOURNAL_WARNING},        // the configuration command's error output
    {"state\n", JOURNAL_NOTICE},           // a DHCP state entered
    {"IP configurations", JOURNAL_NOTICE}, // a granted lease
    {"\t", JOURNAL_NOTICE},                // the lease's lines
    {"daemon started", JOURNAL_NOTICE},
};

} // namespace

JournalPriority LogLinePriority(const char *format) {
    for (const LineKind &kind : LINE_KINDS)
        if (std::strstr(format, kind.text) != nullptr)
            return kind.priority;
    return JOURNAL_INFO;
}

void SanitizeText(const char *text, char *out, unsigned size) {
    if (size == 0)
        return;
    unsigned i = 0;
    if (text != nullptr)
        for (; text[i] != '\0' && i + 1 < size; i++)
            out[i] = SafeChar(static_cast<unsigned char>(text[i]));
    out[i] = '\0';
}

void LogPrintf(const char *format, ...) {
    std::lock_guard<std::mutex> hold(logLock);
    va_list args;
    va_start(args, format);
    const std::string message = FormatMessage(format, args);
    va_end(args);
    WriteToJournal(LogLinePriority(format), message.data(), message.size());

    // Only ever a plain file of ours: the daemon runs as root in a
    // directory that others may be able to write to.
    FILE *file = OpenOwnTextFileToAppend(LOG_FILE_NAME, LogGroupUnderService);
    if (file == nullptr)
        return;

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string line = stamp + message;
    WriteTextAtOnce(file, line.data(), line.size());
    std::fclose(file);
}
