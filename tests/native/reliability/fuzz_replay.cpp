/*
 * Replays a kept fuzz corpus through the fuzz target's entry point, for
 * builds without libFuzzer (g++): fuzz_replay DIR... feeds every file of
 * every DIR, in name order, to LLVMFuzzerTestOneInput. A broken check
 * aborts as it would under the fuzzer; a folder with no input fails, so
 * that a lost corpus cannot pass as an empty one.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static std::vector<std::string> FilesIn(const std::string &folder)
{
    std::vector<std::string> files;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return files;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            files.push_back(folder + "/" + entry->d_name);
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: fuzz_replay CORPUS_DIR...\n");
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (int i = 1; i < argc; i++) {
        std::vector<std::string> files = FilesIn(argv[i]);
        if (files.empty()) {
            fprintf(stderr, "fuzz_replay: no input in %s\n", argv[i]);
            return 1;
        }
        for (const std::string &path : files) {
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                fprintf(stderr, "fuzz_replay: cannot read %s\n", path.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(data.data(), data.size());
        }
        printf("%zu inputs of %s replayed\n", files.size(), argv[i]);
    }
    return 0;
}
