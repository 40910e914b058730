// SPDX-License-Identifier: AGPL-3.0-or-later
// Documents the server tests make for cases the shared fixtures do not cover: pages with blocks at
// known places (content boxes, zoom), documents without pages, password protection, garbage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace folio::server::test {

struct Block {
    double x, y, width, height; // points from the page's top left corner
    std::uint32_t rgb;          // 0xRRGGBB
};

struct SimplePage {
    double width = 600;
    double height = 800;
    std::vector<Block> blocks;
};

// A PDF of `pages` (possibly none) with `title` (ASCII) in its information dictionary.
std::string simplePdf(const std::vector<SimplePage>& pages, const std::string& title = "Blocks");

// A PDF of `pages` pages, each showing one RGB picture of `side` x `side` pixels (a different
// pattern on each page, stored uncompressed) over the whole page.
std::string imagePdf(int pages, int side);

// `pdf` encrypted with AES-256 so that it opens only with `userPassword`.
std::string encryptedPdf(const std::string& pdf, const std::string& userPassword);

void writeFile(const std::string& path, const std::string& bytes);

} // namespace folio::server::test
