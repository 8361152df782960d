// Runs a fuzz target's input files through it once each, without libFuzzer,
// so that the seed corpus is replayed in every build:
//   replay FILE|DIRECTORY...
// A broken check aborts; no input at all is a failure too.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int ReplayFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 0;
    }
    std::vector<uint8_t> input;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        input.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    std::printf("replaying %s (%zu bytes)\n", path.c_str(), input.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR* d = opendir(argv[i]);
            while (struct dirent* e = d ? readdir(d) : nullptr)
                if (e->d_name[0] != '.')
                    replayed += ReplayFile(std::string(argv[i]) + "/" + e->d_name);
            if (d)
                closedir(d);
        } else {
            replayed += ReplayFile(argv[i]);
        }
    }
    std::printf("%d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
