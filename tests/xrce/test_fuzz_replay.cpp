// The fuzz target's entry on its seeds and on deterministic mutations of them, so that every
// build (with or without clang) runs the receive path over malformed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds the fuzz entry point every seed file, first unchanged and then as 4000 randomly edited
// copies. The test checks no result of its own beyond the seed count, so an input fails it by
// crashing or aborting inside the call. The generator starts from a fixed number, so the edits
// repeat as long as the files are read in the same order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace
{

std::vector<std::vector<uint8_t>> seeds()
{
    std::vector<std::vector<uint8_t>> out;
    std::string dir = std::string(XRCE_FIXTURE_DIR) + "/../fuzz/corpus";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return out;
}

} // namespace

TEST(FuzzReplay, SeedsAndTheirMutationsLeaveTheSessionWorking)
{
    std::vector<std::vector<uint8_t>> corpus = seeds();
    // A directory that cannot be opened gives an empty list, so this stops the test from passing
    // with nothing replayed.
    ASSERT_GE(corpus.size(), 5u);
    std::mt19937 rng(12345);
    for (const std::vector<uint8_t>& seed : corpus)
    {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        for (int round = 0; round < 4000; ++round)
        {
            std::vector<uint8_t> m = seed;
            int edits = 1 + int(rng() % 8);
            // Truncation can empty the input, and rng() % m.size() below would then divide by
            // zero.
            for (int e = 0; e < edits && !m.empty(); ++e)
            {
                size_t at = rng() % m.size();
                switch (rng() % 4)
                {
                case 0:
                    m[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:
                    m[at] = uint8_t(rng());
                    break;
                case 2:
                    // Since at is below the size, this drops at least one byte; at 0 it drops them
                    // all.
                    m.resize(at);
                    break;
                default:
                    m.insert(m.begin() + long(at), uint8_t(rng()));
                    break;
                }
            }
            LLVMFuzzerTestOneInput(m.data(), m.size());
        }
    }
}
