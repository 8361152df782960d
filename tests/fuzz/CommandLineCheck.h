// Feeds one input to the front end's command-line parser and checks what
// must hold for any command line. The input is the arguments after the
// program name, each ended by a NUL byte (a last one without its NUL
// counts too). Shared by the fuzz target and the unit test that replays
// the corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "tests/lib/UsageText.h"

namespace fuzzcheck {

inline void RequireThat(bool condition) {
    if (!condition) std::abort();
}

// Parsing never reaches the daemon.
inline bool NeverIsRunning() { std::abort(); }
inline void NeverStart(const char*) { std::abort(); }
inline int NeverTransact(DaemonMsg&) { std::abort(); }
inline int NeverServe() { std::abort(); }
const FrontEndChannel NO_DAEMON = {NeverIsRunning, NeverStart, NeverTransact, NeverServe};

// A stream that collects what is written to it.
struct Collected {
    char* text = nullptr;
    size_t size = 0;
    FILE* file;
    Collected() : file(open_memstream(&text, &size)) { RequireThat(file != nullptr); }
    ~Collected() {
        std::fclose(file);
        std::free(text);
    }
    std::string Text() {
        std::fflush(file);
        return std::string(text, size);
    }
};

struct Parsed {
    bool accepted;
    CommandLine::Command command;
    int32_t ifNumber;
    bool ipOnly;
    int32_t waitSeconds;
    bool quit;
    std::string out, err;
};

inline Parsed ParseOnce(const std::vector<const char*>& argv) {
    Collected out, err;
    CommandLine line(NO_DAEMON, out.file, err.file);
    Parsed p;
    p.accepted = line.Parse(static_cast<int>(argv.size()), argv.data());
    p.command = line.command;
    p.ifNumber = line.ifNumber;
    p.ipOnly = line.ipOnly;
    p.waitSeconds = line.waitSeconds;
    p.quit = line.quit;
    p.out = out.Text();
    p.err = err.Text();
    return p;
}

inline bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline void CheckCommandLine(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    for (size_t start = 0; start < size;) {
        const void* nul = std::memchr(data + start, 0, size - start);
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
        args.emplace_back(reinterpret_cast<const char*>(data + start), end - start);
        start = end + 1;
    }
    std::vector<const char*> argv = {"dorvan"};
    for (const std::string& a : args) argv.push_back(a.c_str());

    const Parsed p = ParseOnce(argv);
    RequireThat(p.out.empty()); // the parser reports on standard error only
    RequireThat(p.command == CommandLine::COMMAND_NONE || p.command == CommandLine::COMMAND_REQUEST ||
               p.command == CommandLine::COMMAND_RELEASE);
    RequireThat(p.ifNumber >= 0 && p.ifNumber <= 9);
    RequireThat(p.waitSeconds >= 0 && p.waitSeconds <= 60);

    if (p.accepted) {
        RequireThat(p.err.empty());
        // The same settings, spelled plainly, parse to the same fields.
        std::vector<std::string> plain;
        if (p.command != CommandLine::COMMAND_NONE) {
            plain.push_back(p.command == CommandLine::COMMAND_REQUEST ? "/req" : "/rel");
            plain.push_back("lan" + std::to_string(p.ifNumber));
        }
        if (p.ipOnly) plain.push_back("/iponly");
        if (p.waitSeconds != 0) {
            plain.push_back("/wait");
            plain.push_back(std::to_string(p.waitSeconds));
        }
        if (p.quit) plain.push_back("/q");
        std::vector<const char*> plainArgv = {"dorvan"};
        for (const std::string& a : plain) plainArgv.push_back(a.c_str());
        const Parsed again = ParseOnce(plainArgv);
        RequireThat(again.accepted && again.command == p.command && again.ifNumber == p.ifNumber &&
                   again.ipOnly == p.ipOnly && again.waitSeconds == p.waitSeconds && again.quit == p.quit);
    } else {
        // One problem line about an argument that was given, then the usage.
        const char* const USAGE = EXPECTED_USAGE;
        const size_t usageLength = sizeof EXPECTED_USAGE - 1;
        RequireThat(!args.empty() && EndsWith(p.err, USAGE));
        const std::string problem = p.err.substr(0, p.err.size() - usageLength);
        bool known = problem == "Missing interface!!!\n" || problem == "Missing maximum wait time!!!\n";
        for (const std::string& a : args)
            known = known || problem == "Invalid argument : " + a + "\n";
        RequireThat(known);
    }

    // Parsing is a function of the arguments alone.
    const Parsed second = ParseOnce(argv);
    RequireThat(second.accepted == p.accepted && second.command == p.command && second.ifNumber == p.ifNumber &&
               second.ipOnly == p.ipOnly && second.waitSeconds == p.waitSeconds && second.quit == p.quit &&
               second.err == p.err);
}

} // namespace fuzzcheck
