// Replays fuzz inputs (files or directories of files) through the fuzz
// target without libFuzzer, so that every kept finding is a regression test.
// Notes kept beside the inputs (*.md) are not inputs.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (const auto &e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const fs::path &p : files) {
            std::ifstream in(p, std::ios::binary);
            if (!in) {
                fprintf(stderr, "cannot read %s\n", p.c_str());
                return 1;
            }
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++count;
        }
    }
    printf("replayed %d inputs\n", count);
    return count > 0 ? 0 : 1;
}
