// The driver of a fuzz target in the ordinary builds: runs the target once
// on every file named or found (sorted) in the directories named, so its
// corpus, the faults it once found included, is a test like any other.
#include "fuzz.h"

#include <algorithm>
#include <dirent.h>

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

static int run_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        perror(path.c_str());
        return -1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    // A copy of exactly the input's size, as libFuzzer hands it over, so
    // that a read past its end is one for the sanitizers too.
    uint8_t *copy = static_cast<uint8_t *>(malloc(data.size() ? data.size() : 1));
    if (!data.empty())
        memcpy(copy, data.data(), data.size());
    LLVMFuzzerTestOneInput(copy, data.size());
    free(copy);
    return 0;
}

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int inputs = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            perror(argv[i]);
            return 2;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(argv[i]);
            if (!d) {
                perror(argv[i]);
                return 2;
            }
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    files.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(d);
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[i]);
        }
        for (const std::string &f : files) {
            if (run_file(f) < 0)
                return 2;
            inputs++;
        }
    }
    // The empty input, as libFuzzer always tries it first.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(""), 0);
    printf("%d inputs replayed\n", inputs);
    return inputs ? 0 : 2;
}
