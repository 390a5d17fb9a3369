// The replay driver of the normal build: runs one registered fuzz target (fuzz_target.h) on
// every file of the given folders (its kept findings, its seed corpus), then on a fixed number
// of inputs mutated from them with a fixed seed. Same inputs, same order on every run: a crash
// here is reproducible, and none of it depends on the machine's speed.
//
//   fuzz_replay --target NAME [--mutants N] [--seed S] [--max-len BYTES] DIR...
//   fuzz_replay --list
//
// A folder that does not exist is skipped (a build without the tools that make the seeds).
// With FUZZ_REPLAY_SAVE=PATH in the environment each input is written to PATH before it runs,
// so after a crash PATH holds the input that caused it.
#include "tests/support/fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fuzz_support {

namespace {

using bytes = std::vector<uint8_t>;

bytes read_all(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Mutations of the kind libFuzzer starts with: bit flips, bytes set to edge values, bytes
// inserted, erased or copied, and two inputs spliced.
class mutator {
public:
    mutator(uint32_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

    bytes mutate(const std::vector<bytes>& pool)
    {
        bytes b = pool[pick(pool.size())];
        const int steps = 1 + int(pick(4));
        for (int s = 0; s < steps; ++s)
            step(b, pool);
        if (b.size() > max_len_)
            b.resize(max_len_);
        return b;
    }

private:
    std::size_t pick(std::size_t n) { return n ? std::size_t(rng_()) % n : 0; }

    void step(bytes& b, const std::vector<bytes>& pool)
    {
        static constexpr uint8_t kEdge[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, 0x10, 0x40};
        switch (pick(b.empty() ? 2 : 8)) {
        case 0: {  // insert a few random bytes
            const std::size_t at = pick(b.size() + 1), n = 1 + pick(8);
            bytes ins(n);
            for (auto& c : ins)
                c = uint8_t(rng_());
            b.insert(b.begin() + std::ptrdiff_t(at), ins.begin(), ins.end());
            break;
        }
        case 1: {  // splice: our head, another input's tail
            const bytes& o = pool[pick(pool.size())];
            const std::size_t keep = pick(b.size() + 1), from = pick(o.size() + 1);
            b.resize(keep);
            b.insert(b.end(), o.begin() + std::ptrdiff_t(from), o.end());
            break;
        }
        case 2:
        case 3:  // flip a bit
            b[pick(b.size())] ^= uint8_t(1u << pick(8));
            break;
        case 4:  // an edge value
            b[pick(b.size())] = kEdge[pick(std::size(kEdge))];
            break;
        case 5: {  // erase a range
            const std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(b.size() - at, 64));
            b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
            break;
        }
        case 6: {  // copy a range over another place
            const std::size_t from = pick(b.size()), to = pick(b.size());
            const std::size_t n = 1 + pick(std::min(b.size() - from, b.size() - to));
            std::memmove(b.data() + to, b.data() + from, n);
            break;
        }
        default:  // a random byte
            b[pick(b.size())] = uint8_t(rng_());
            break;
        }
    }

    std::mt19937 rng_;
    std::size_t max_len_;
};

int usage()
{
    std::fprintf(stderr, "usage: fuzz_replay --target NAME [--mutants N] [--seed S] [--max-len BYTES] DIR...\n"
                         "       fuzz_replay --list\n");
    return 2;
}

}  // namespace

}  // namespace fuzz_support

int main(int argc, char** argv)
{
    using namespace fuzz_support;
    std::string target;
    long mutants = 2000;
    uint32_t seed = 1;
    std::size_t max_len = 1 << 16;
    std::vector<std::filesystem::path> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--list") {
            for (const auto& [name, fn] : fuzz_registry())
                std::printf("%s\n", name.c_str());
            return 0;
        }
        if (a == "--target" && has_value)
            target = argv[++i];
        else if (a == "--mutants" && has_value)
            mutants = std::strtol(argv[++i], nullptr, 0);
        else if (a == "--seed" && has_value)
            seed = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--max-len" && has_value)
            max_len = std::size_t(std::strtoul(argv[++i], nullptr, 0));
        else if (a.starts_with("--"))
            return usage();
        else
            dirs.emplace_back(a);
    }
    const auto it = fuzz_registry().find(target);
    if (it == fuzz_registry().end()) {
        std::fprintf(stderr, "fuzz_replay: no target '%s' in this program\n", target.c_str());
        return usage();
    }
    const fuzz_fn fn = it->second;
    const char* save = std::getenv("FUZZ_REPLAY_SAVE");
    auto run = [&](const bytes& b) {
        if (save) {
            std::ofstream(save, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                        std::streamsize(b.size()));
        }
        // libFuzzer hands the target a heap block of exactly the input's size: so do we, so
        // that AddressSanitizer sees a read past its end.
        const auto exact = std::make_unique<uint8_t[]>(b.size());
        std::copy(b.begin(), b.end(), exact.get());
        fn(exact.get(), b.size());
    };

    std::vector<bytes> pool;
    for (const auto& d : dirs) {
        std::error_code ec;
        if (!std::filesystem::is_directory(d, ec))
            continue;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(d))
            if (e.is_regular_file())
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::printf("replay %s\n", f.c_str());
            std::fflush(stdout);
            bytes b = read_all(f);
            run(b);
            pool.push_back(std::move(b));
        }
    }
    const std::size_t kept = pool.size();
    if (pool.empty())
        pool.emplace_back();
    mutator m(seed, max_len);
    for (long i = 0; i < mutants; ++i)
        run(m.mutate(pool));
    std::printf("fuzz %s: %zu kept inputs replayed, %ld mutants (seed %u)\n", target.c_str(), kept, mutants,
                seed);
    return 0;
}
