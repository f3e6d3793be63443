// A libFuzzer-compatible driver for builds without libFuzzer (the host build that `make test`
// uses): runs LLVMFuzzerTestOneInput on every file of the corpus directories and files given,
// then on -runs=N inputs made from them by a fixed-seed mutator, so that a run is the same on
// every machine.
//
// Understands the libFuzzer flags the tests pass (-seed=, -runs=, -max_len=) and ignores any
// other -flag. Not a fuzzer: the coverage-guided search is `make fuzz`, with libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Runs a fuzz target's entry point without libFuzzer, on stored inputs and then on inputs derived
// from them. main parses the arguments into Options and loads the whole corpus into memory before
// the first target call, so an unreadable path ends the run with status 1 and nothing tested.
// Corpus inputs go in as they are, not cut to max_len; Mutator then builds each generated input
// from that same unchanged corpus, never from an earlier result. The target's return value is
// ignored: a failed check has to end the process itself, so the closing line prints only if every
// call returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

struct Options {
    uint64_t seed = 1;
    uint64_t runs = 1000;
    size_t max_len = 4096;
    std::vector<std::string> paths;
};

// Checks for digits only before converting, because strtoull alone would accept a sign or leading
// spaces and turn "-1" into a huge number. On refusal *value stays as it was; a number too large
// for 64 bits comes back as the largest one.
bool parse_number(const std::string& text, uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-') {
            options->paths.push_back(arg);
            continue;
        }
        uint64_t value = 0;
        // Matches the name together with its '=' and leaves the number in value, which the branch
        // then reads: "-runs=500" has the prefix "-runs=" and stores 500.
        auto flag = [&](const char* name) {
            std::string prefix = std::string("-") + name + "=";
            return arg.rfind(prefix, 0) == 0 && parse_number(arg.substr(prefix.size()), &value);
        };
        if (flag("seed")) {
            options->seed = value;
        } else if (flag("runs")) {
            options->runs = value;
        } else if (flag("max_len")) {
            options->max_len = static_cast<size_t>(value);
        } else if (arg.find('=') == std::string::npos) {
            // Only a dash argument without '=' gets here; one with '=' that matched no branch
            // above is passed over silently.
            std::fprintf(stderr, "replay: bad flag %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

bool read_file(const std::filesystem::path& path, Input* input) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    input->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Every regular file of the given directories (sorted, for a fixed order) and the given files.
bool load_corpus(const std::vector<std::string>& paths, std::vector<Input>* corpus) {
    for (const std::string& path : paths) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        // With the error_code overload a missing path does not throw: it counts as no directory,
        // goes on as a plain file, and is reported when read_file cannot open it.
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            // Mutator picks corpus entries by index, so a different order would change the
            // generated inputs even with the same seed.
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(path);
        }
        for (const auto& file : files) {
            Input input;
            if (!read_file(file, &input)) {
                std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
                return false;
            }
            corpus->push_back(std::move(input));
        }
    }
    return true;
}

// Bytes the targets treat specially, offered often so that random inputs reach them.
constexpr uint8_t INTERESTING[] = {0x00, 0x07, 0x08, 0x09, '\n', '\r', 0x1b, '[',  'm',  'A',
                                   'z',  '~',  ';',  '0',  ' ',  '~',  0x7f, 0x80, 0xc3, 0xff};

// Every choice comes from one random stream, so adding, removing or reordering a draw changes all
// inputs after it for a given seed.
class Mutator {
  public:
    explicit Mutator(uint64_t seed) : random_(seed) {}

    Input make(const std::vector<Input>& corpus, size_t max_len) {
        Input input;
        // About three in four inputs start as a copy of a corpus entry; the others, and all of
        // them when the corpus is empty, grow from nothing.
        if (!corpus.empty() && below(4) != 0) {
            input = corpus[below(corpus.size())];
        }
        size_t edits = 1 + below(8);
        for (size_t i = 0; i < edits; ++i) {
            edit(&input, corpus);
        }
        // Edits may grow the input past the limit, so the cut comes after the last one and drops
        // the tail.
        if (input.size() > max_len) {
            input.resize(max_len);
        }
        return input;
    }

  private:
    // Returns 0 to bound - 1; bound must not be 0, hence the + 1 or the emptiness check at callers
    // whose size may be 0.
    size_t below(size_t bound) { return static_cast<size_t>(random_() % bound); }

    uint8_t byte() {
        if (below(2) == 0) {
            return INTERESTING[below(sizeof INTERESTING)];
        }
        return static_cast<uint8_t>(random_());
    }

    void edit(Input* input, const std::vector<Input>& corpus) {
        // May equal the size, meaning just past the end: insert and splice then append, while the
        // other cases do nothing.
        size_t at = below(input->size() + 1);
        switch (below(5)) {
        case 0: // insert a run of bytes
            for (size_t n = 1 + below(64); n > 0; --n) {
                input->insert(input->begin() + static_cast<std::ptrdiff_t>(at), byte());
            }
            break;
        case 1: // overwrite one byte
            if (at < input->size()) {
                (*input)[at] = byte();
            }
            break;
        case 2: // erase a run
            if (at < input->size()) {
                // Keeps the run inside the input: with 10 bytes, at 7 and a draw of 16, n is 3.
                size_t n = std::min(input->size() - at, 1 + below(16));
                input->erase(input->begin() + static_cast<std::ptrdiff_t>(at),
                             input->begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        case 3: // repeat a slice
            if (at < input->size()) {
                size_t n = std::min(input->size() - at, 1 + below(32));
                // A separate copy, since inserting into a vector from its own range is not
                // allowed.
                Input slice(input->begin() + static_cast<std::ptrdiff_t>(at),
                            input->begin() + static_cast<std::ptrdiff_t>(at + n));
                for (size_t k = below(8); k > 0; --k) {
                    input->insert(input->begin() + static_cast<std::ptrdiff_t>(at), slice.begin(),
                                  slice.end());
                }
            }
            break;
        default: // splice in part of another corpus input
            if (!corpus.empty()) {
                const Input& other = corpus[below(corpus.size())];
                size_t from = below(other.size() + 1);
                size_t n = std::min(other.size() - from, below(256));
                input->insert(input->begin() + static_cast<std::ptrdiff_t>(at),
                              other.begin() + static_cast<std::ptrdiff_t>(from),
                              other.begin() + static_cast<std::ptrdiff_t>(from + n));
            }
            break;
        }
    }

    std::mt19937_64 random_;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<Input> corpus;
    if (!parse(argc, argv, &options) || !load_corpus(options.paths, &corpus)) {
        return 1;
    }
    for (const Input& input : corpus) {
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    Mutator mutator(options.seed);
    for (uint64_t run = 0; run < options.runs; ++run) {
        Input input = mutator.make(corpus, options.max_len);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replay: %zu corpus inputs and %llu generated inputs (seed %llu) passed\n",
                corpus.size(), static_cast<unsigned long long>(options.runs),
                static_cast<unsigned long long>(options.seed));
    return 0;
}
