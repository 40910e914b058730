// SPDX-License-Identifier: AGPL-3.0-or-later
// Writes the fuzzer's starting corpus: the test fixtures, the hostile documents of the tests, and
// damaged copies of a good document (truncated, bits flipped).

#include "tests/fixtures/FixturePdf.h"
#include "tests/fixtures/HostilePdf.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace folio::fixtures;

// Gathers named PDF byte strings in memory and then writes each to the given directory as
// NAME.pdf. The seeds come from the fixture and hostile-document builders, and the damaged ones
// are cut or altered from one good three-page document. Nothing reaches the disk until the whole
// list is built, and the first file that cannot be written ends the run with status 1, leaving the
// earlier ones in place. The directory has to exist already, since it is not created here.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: folio-fuzz-seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::pair<std::string, std::string>> seeds;

    // Kept in a variable because it is both a seed itself and the source of the cut and flipped
    // copies below.
    const std::string good = markedPdf(3);
    seeds.emplace_back("marked-1", markedPdf(1));
    seeds.emplace_back("marked-3", good);
    for (auto [name, kind] : {std::pair {"bad-xref", FixtureKind::BadXref}, std::pair {"truncated", FixtureKind::Truncated},
                              std::pair {"text", FixtureKind::Text}, std::pair {"empty", FixtureKind::Empty}}) {
        FixtureOptions options;
        options.kind = kind;
        options.pages = 3;
        seeds.emplace_back(name, makeFixture(options));
    }
    FixtureOptions wide;
    wide.pages = 2;
    wide.width = 5000;
    wide.height = 30;
    wide.title = "\xE6\x96\x87\xE6\x9B\xB8 \xF0\x9F\x93\x84";
    seeds.emplace_back("wide-unicode-title", makeFixture(wide));

    seeds.emplace_back("count-int-max", hugePageCountPdf(2147483647));
    seeds.emplace_back("count-100m", hugePageCountPdf(100000000));
    seeds.emplace_back("count-negative", hugePageCountPdf(-5));
    // This count lies beyond the 32-bit range, while 2147483647 above is the largest signed 32-bit
    // value.
    seeds.emplace_back("count-huge-3-real", hugePageCountPdf(99999999999LL, 3));
    seeds.emplace_back("nested-forms-1e9", nestedFormsPdf(9, 10));
    seeds.emplace_back("nested-forms-small", nestedFormsPdf(3, 3));
    seeds.emplace_back("xobject-fanout", xobjectFanoutPdf(20000));
    seeds.emplace_back("page-tree-loop", pageTreeLoopPdf());
    seeds.emplace_back("form-loop", formLoopPdf());
    seeds.emplace_back("deep-nesting-100k", deepNestingPdf(100000));
    seeds.emplace_back("deep-nesting-1k", deepNestingPdf(1000));
    for (auto [name, box] : {std::pair {"mediabox-zero", "0 0 0 0"}, std::pair {"mediabox-1e30", "0 0 1e30 1e30"},
                             std::pair {"mediabox-14400", "0 0 14400 14400"},
                             std::pair {"mediabox-1e38", "-1e38 -1e38 1e38 1e38"},
                             std::pair {"mediabox-sliver", "0 0 3000000 1"}, std::pair {"mediabox-nan", "0 0 nan 1"}})
        seeds.emplace_back(name, mediaBoxPdf(box));
    // Multiplying before dividing keeps the integer arithmetic exact to a byte: 1999 bytes at 50
    // percent give 999.
    for (int percent : {10, 50, 90, 99})
        seeds.emplace_back("cut-" + std::to_string(percent), truncatedCopy(good, good.size() * percent / 100));
    // The second argument cycles through 2, 3, 4, 1 as the seed rises; the seed is passed too, so
    // copies that share a second argument still differ in their third.
    for (std::uint32_t seed = 1; seed <= 16; ++seed)
        seeds.emplace_back("flipped-" + std::to_string(seed), bitFlippedCopy(good, 1 + static_cast<int>(seed % 4), seed));

    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(dir + "/" + name + ".pdf", std::ios::binary | std::ios::trunc);
        out << bytes;
        // Catches a failed open as well as a failed write, because inserting into a stream that
        // did not open leaves it in a failed state.
        if (!out) {
            std::fprintf(stderr, "folio-fuzz-seeds: cannot write %s/%s.pdf\n", dir.c_str(), name.c_str());
            return 1;
        }
    }
    std::printf("%zu seeds in %s\n", seeds.size(), dir.c_str());
    return 0;
}
