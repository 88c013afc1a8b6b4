// render_bench DIR PAGE N < data.json: parses DIR/layout.html and DIR/PAGE once,
// then times N renders of "layout" on one thread, as a cached set is rendered
// for requests.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "page_data.h"
#include "tmpl/set.h"
#include "utils/render.h"

// Exits with 2 for a bad command line and with 1 when the data, a template, a render or the OUT
// file fails. Setup and the first render stay outside the clock.
int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: render_bench DIR PAGE N [OUT] < data.json\n";
        return 2;
    }
    // strtol stops at the first character that does not fit a number, so "50x" counts as 50, while
    // text with no leading number gives 0 and is refused below.
    const long n = std::strtol(argv[3], nullptr, 10);
    if (n < 1) {
        std::cerr << "render_bench: N must be a positive count\n";
        return 2;
    }
    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    tools::PageData data = tools::page_data_from_json(input);
    if (data.error) {
        std::cerr << *data.error << "\n";
        return 1;
    }
    tmpl::Set set;
    set.add_funcs(utils::templateFuncs());
    auto parsed =
        set.parse_files({utils::JoinPath(argv[1], "layout.html"), utils::JoinPath(argv[1], argv[2])});
    if (!parsed) {
        std::cerr << parsed.error().message << "\n";
        return 1;
    }
    if (auto prepared = set.prepare("layout"); !prepared) {
        std::cerr << prepared.error().message << "\n";
        return 1;
    }
    // One untimed render comes first: it catches a layout that cannot render and gives the page
    // whose size is reported.
    std::string out;
    if (auto executed = set.execute("layout", data.value, out); !executed) {
        std::cerr << executed.error().message << "\n";
        return 1;
    }
    if (argc == 5) {
        // The first page, to check that both engines render the same bytes.
        std::FILE* f = std::fopen(argv[4], "wb");
        // fclose is part of the check because buffered bytes may be written only then, so a full
        // disk can first show up there.
        if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
            std::cerr << "render_bench: cannot write " << argv[4] << "\n";
            return 1;
        }
    }
    const size_t size = out.size();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // Clearing normally keeps the string's capacity, so the timed renders can reuse memory
        // instead of growing the buffer each time.
        out.clear();
        if (auto executed = set.execute("layout", data.value, out); !executed) {
            std::cerr << executed.error().message << "\n";
            return 1;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate is n over the whole loop's time: 2000 renders in 0.5 s print as 4000 renders/s.
    std::printf("ours: %ld renders of %zu bytes in %.3f s: %.0f renders/s\n", n, size, secs, n / secs);
    return 0;
}
