// SPDX-License-Identifier: AGPL-3.0-or-later
// Writes the generated part of the peer benchmark's corpus into a folder:
//
//   bench_peers_corpus vector FILE.pdf PAGES     pages of dense vector drawing, 11,500 paths each
//   bench_peers_corpus photo  DIR COUNT           12-megapixel photo-like JPEG images (4000x3000)
//   bench_peers_corpus scan   DIR COUNT           scanned-looking grey A4 pages at 300 dpi (JPEG)
//   bench_peers_corpus bilevel DIR COUNT          black-and-white A4 scans at 300 dpi (CCITT G4 TIFF)
//   bench_peers_corpus links  FILE.pdf PAGES      text pages, each one link to the next over the whole page
//
// The images become PDF pages through img2pdf (bench/peers/run does that), as a scanner's or a
// camera's pictures usually do; img2pdf puts a G4 TIFF's data into the PDF as it is, so the bilevel
// pages are CCITT fax pages, as an office scanner's black-and-white documents are. Everything is
// drawn from a fixed seed, so that every machine measures the same documents.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/PdfWriter.h"

namespace {

constexpr int kPathsPerPage = 11500;

std::string Num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// One page's content: strokes, curves and filled shapes in many colours and widths, like a
// detailed map or a circuit drawing.
std::string VectorContent(std::mt19937& rng)
{
    std::uniform_real_distribution<double> x(18, 594), y(18, 774), unit(0, 1), step(-14, 14);
    std::string s;
    s.reserve(kPathsPerPage * 70);
    for (int i = 0; i < kPathsPerPage; ++i) {
        double r = unit(rng), g = unit(rng), b = unit(rng);
        double x0 = x(rng), y0 = y(rng);
        switch (i % 4) {
        case 0:  // a polyline
            s += Num(r) + " " + Num(g) + " " + Num(b) + " RG " + Num(0.2 + unit(rng) * 1.5) + " w " + Num(x0) + " " +
                 Num(y0) + " m";
            for (int k = 0; k < 4; ++k) {
                x0 += step(rng);
                y0 += step(rng);
                s += ' ';
                s += Num(x0) + " " + Num(y0) + " l";
            }
            s += " S\n";
            break;
        case 1:  // a curve
            s += Num(r) + " " + Num(g) + " " + Num(b) + " RG " + Num(0.3 + unit(rng)) + " w " + Num(x0) + " " +
                 Num(y0) + " m " + Num(x0 + step(rng)) + " " + Num(y0 + step(rng)) + " " + Num(x0 + step(rng)) + " " +
                 Num(y0 + step(rng)) + " " + Num(x0 + step(rng)) + " " + Num(y0 + step(rng)) + " c S\n";
            break;
        case 2:  // a filled rectangle
            s += Num(r) + " " + Num(g) + " " + Num(b) + " rg " + Num(x0) + " " + Num(y0) + " " +
                 Num(2 + unit(rng) * 10) + " " + Num(2 + unit(rng) * 10) + " re f\n";
            break;
        default:  // a filled and stroked closed curve
            s += Num(r) + " " + Num(g) + " " + Num(b) + " rg " + Num(b) + " " + Num(r) + " " + Num(g) + " RG " +
                 Num(x0) + " " + Num(y0) + " m " + Num(x0 + step(rng)) + " " + Num(y0 + step(rng)) + " " +
                 Num(x0 + step(rng)) + " " + Num(y0 + step(rng)) + " " + Num(x0 + 8) + " " + Num(y0) + " c " +
                 Num(x0 + 4) + " " + Num(y0 - 6) + " l h B\n";
            break;
        }
    }
    return s;
}

std::string Deflate(const std::string& in)
{
    uLongf size = compressBound(in.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6);
    out.resize(size);
    return out;
}

// Writes `bytes` to `path`: 0 when all of it was written, 1 otherwise.
int WriteFile(const char* path, const std::string& bytes)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return 1;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written ? 0 : 1;
}

int WriteVector(const char* path, int pages)
{
    std::vector<std::string> contents(pages);
    std::vector<std::thread> workers;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < n; ++w)
        workers.emplace_back([&, w] {
            for (int p = static_cast<int>(w); p < pages; p += static_cast<int>(n)) {
                std::mt19937 rng(1000 + p);
                contents[p] = Deflate(VectorContent(rng));
            }
        });
    for (auto& t : workers)
        t.join();

    // 1: catalog, 2: page tree, then a page and its content for each page.
    folio::fixtures::PdfWriter pdf("1.4");
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p = 0; p < pages; ++p)
        kids += std::to_string(3 + 2 * p) + " 0 R ";
    pdf.add("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
    for (int p = 0; p < pages; ++p) {
        pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(4 + 2 * p) +
                " 0 R /Resources << >> >>");
        pdf.add("<< /Length " + std::to_string(contents[p].size()) + " /Filter /FlateDecode >>\nstream\n" + contents[p] +
                "\nendstream");
    }
    return WriteFile(path, pdf.finish(1));
}

// Pages of text, each covered by one link to the top of the next page (the last one's to the first),
// so that a click anywhere on a page follows a link whatever a viewer's zoom and layout.
int WriteLinks(const char* path, int pages)
{
    // 1: catalog, 2: page tree, 3: the font, then a page, its content and its link for each page.
    folio::fixtures::PdfWriter pdf("1.4");
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p = 0; p < pages; ++p)
        kids += std::to_string(4 + 3 * p) + " 0 R ";
    pdf.add("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
    pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::mt19937 rng(5000);
    std::uniform_int_distribution<int> letter('a', 'z'), length(2, 9);
    for (int p = 0; p < pages; ++p) {
        const int next = 4 + 3 * ((p + 1) % pages);
        pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(5 + 3 * p) +
                " 0 R /Resources << /Font << /F1 3 0 R >> >> /Annots [" + std::to_string(6 + 3 * p) + " 0 R] >>");
        std::string content = "BT /F1 40 Tf 72 700 Td (Page " + std::to_string(p + 1) + ") Tj ET\nBT /F1 11 Tf 72 650 Td 14 TL\n";
        for (int line = 0; line < 40; ++line) {
            std::string words;
            while (words.size() < 80) {
                for (int k = length(rng); k > 0; --k)
                    words += static_cast<char>(letter(rng));
                words += ' ';
            }
            content += "(" + words + ") '\n";
        }
        content += "ET\n";
        pdf.add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
        pdf.add("<< /Type /Annot /Subtype /Link /Rect [0 0 612 792] /Border [0 0 0] /Dest [" + std::to_string(next) +
                " 0 R /XYZ 0 792 null] >>");
    }
    return WriteFile(path, pdf.finish(1));
}

bool WriteJpeg(const std::string& path, int width, int height, int components, int quality,
               const std::vector<uint8_t>& pixels)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // 300 dpi, so that img2pdf gives the pages a size that a screen shows whole.
    cinfo.density_unit = 1;
    cinfo.X_density = 300;
    cinfo.Y_density = 300;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(&pixels[static_cast<size_t>(cinfo.next_scanline) * width * components]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(f) == 0;
}

// A landscape-like picture: soft colour fields, waves at several scales and sensor noise, which
// compresses about as a camera's picture does (a few megabytes at quality 90).
void Photo(const std::string& path, int seed)
{
    const int w = 4000, h = 3000;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    double fx[4], fy[4], ph[4], amp[4];
    for (int k = 0; k < 4; ++k) {
        fx[k] = (0.5 + u(rng) * 6) * (k + 1) / w;
        fy[k] = (0.5 + u(rng) * 6) * (k + 1) / h;
        ph[k] = u(rng) * 6.28;
        amp[k] = 60.0 / (k + 1);
    }
    double base[3] = {60 + u(rng) * 120, 60 + u(rng) * 120, 60 + u(rng) * 120};
    std::normal_distribution<double> noise(0, 7);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 0;
            for (int k = 0; k < 4; ++k)
                v += amp[k] * std::sin(6.28 * (fx[k] * x + fy[k] * y) + ph[k]) * std::cos(6.28 * fy[k] * (x - y) * 0.7);
            for (int c = 0; c < 3; ++c) {
                double value = base[c] + v * (0.6 + 0.2 * c) + 40.0 * y / h * (c - 1) + noise(rng);
                px[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    WriteJpeg(path, w, h, 3, 90, px);
}

// A page of a printed book as a scanner sees it: greyish paper with grain, lines of dark word
// shapes slightly tilted, a shadow along one edge.
void Scan(const std::string& path, int seed)
{
    const int w = 2480, h = 3508;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> grain(0, 6);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double shadow = x < 120 ? (120 - x) * 0.9 : 0;
            px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(228 - shadow + grain(rng), 0.0, 255.0));
        }
    const double tilt = 0.004 + u(rng) * 0.004;
    for (int line = 0; line < 52; ++line) {
        int top = 300 + line * 56;
        int x = 250;
        while (x < 2230) {
            int word = 30 + static_cast<int>(u(rng) * 160);
            for (int xx = x; xx < std::min(x + word, 2230); ++xx) {
                int yshift = static_cast<int>(xx * tilt);
                for (int yy = top + 8; yy < top + 34; ++yy) {
                    // Letters: dense strokes with gaps, not solid bars.
                    if (((xx * 7 + yy * 3) % 11) < 6 || u(rng) < 0.3)
                        px[static_cast<size_t>(yy + yshift) * w + xx] = static_cast<uint8_t>(40 + u(rng) * 50);
                }
            }
            x += word + 18 + static_cast<int>(u(rng) * 10);
        }
    }
    WriteJpeg(path, w, h, 1, 75, px);
}

// A page of typed text as an office scanner gives it in black and white: lines of word shapes,
// slightly tilted, with the scanner's specks and a dark strip along one edge where the page did
// not cover the glass.
void Bilevel(const std::string& path, int seed)
{
    const int w = 2480, h = 3508;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<uint8_t> ink(static_cast<size_t>(w) * h, 0); // 1 where black
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 40 + static_cast<int>(y * 0.004); ++x)
            ink[static_cast<size_t>(y) * w + x] = 1;
    for (int i = 0; i < 1500; ++i) {
        int x = static_cast<int>(u(rng) * (w - 4)), y = static_cast<int>(u(rng) * (h - 4));
        ink[static_cast<size_t>(y) * w + x] = ink[static_cast<size_t>(y + 1) * w + x] = 1;
    }
    const double tilt = 0.003 + u(rng) * 0.004;
    for (int line = 0; line < 56; ++line) {
        int top = 280 + line * 52;
        int x = 250;
        while (x < 2230) {
            int word = 30 + static_cast<int>(u(rng) * 160);
            for (int xx = x; xx < std::min(x + word, 2230); ++xx) {
                int yshift = static_cast<int>(xx * tilt);
                // Letters: upright strokes, some joined at the top or the bottom, as a
                // typeface's are; a scanner's threshold gives them clean edges.
                const int letter = xx / 9, joined = (letter * 5 + line) % 3;
                for (int yy = top + 8; yy < top + 32; ++yy)
                    if (xx % 9 < 3 || (joined == 0 && yy < top + 11) || (joined == 1 && yy >= top + 29))
                        ink[static_cast<size_t>(yy + yshift) * w + xx] = 1;
            }
            x += word + 18 + static_cast<int>(u(rng) * 10);
        }
    }
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row((w + 7) / 8);
    for (int y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < w; ++x)
            if (ink[static_cast<size_t>(y) * w + x])
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
}

int WriteImages(const std::string& kind, const std::string& dir, int count)
{
    std::vector<std::thread> workers;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < n; ++w)
        workers.emplace_back([&, w] {
            for (int i = static_cast<int>(w); i < count; i += static_cast<int>(n)) {
                char name[64];
                std::snprintf(name, sizeof name, "/%s-%03d.%s", kind.c_str(), i + 1, kind == "bilevel" ? "tif" : "jpg");
                if (kind == "photo")
                    Photo(dir + name, 7000 + i);
                else if (kind == "bilevel")
                    Bilevel(dir + name, 11000 + i);
                else
                    Scan(dir + name, 9000 + i);
            }
        });
    for (auto& t : workers)
        t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s vector|links FILE.pdf PAGES | photo|scan|bilevel DIR COUNT\n", argv[0]);
        return 2;
    }
    std::string kind = argv[1];
    int count = std::atoi(argv[3]);
    if (count <= 0)
        return 2;
    if (kind == "vector")
        return WriteVector(argv[2], count);
    if (kind == "links")
        return WriteLinks(argv[2], count);
    if (kind == "photo" || kind == "scan" || kind == "bilevel")
        return WriteImages(kind, argv[2], count);
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
}
