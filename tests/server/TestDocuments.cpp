// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/server/TestDocuments.h"

#include "tests/fixtures/PdfWriter.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace folio::server::test {

// Builds small PDF files in memory, can encrypt one, and writes bytes to disk. The two builders
// assemble a document object by object through PdfWriter and work out references such as "4 0 R"
// beforehand from the order of the add calls, so moving or inserting an add breaks them.
// Encryption takes finished bytes and has MuPDF write them out again with passwords. A picture
// page uses three objects after the catalog and page tree: for i = 1 the page is 6, its content 7
// and its picture 8.
std::string imagePdf(int pages, int side)
{
    fixtures::PdfWriter pdf("1.4");
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(3 + 3 * i) + " 0 R ";
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    pdf.add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i) {
        const std::string content = "600 0 0 600 0 0 cm /Im Do\n";
        pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 600] /Resources << /XObject << /Im " + std::to_string(5 + 3 * i) +
                " 0 R >> >> /Contents " + std::to_string(4 + 3 * i) + " 0 R >>");
        pdf.add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
        std::string samples(static_cast<std::size_t>(side) * side * 3, '\0');
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                char* p = &samples[(static_cast<std::size_t>(y) * side + x) * 3];
                p[0] = static_cast<char>(x * 255 / side);
                p[1] = static_cast<char>(y * 255 / side);
                // The page number shifts blue by 40, so pixel (0, 0) is 0 on the first page and 40
                // on the second; the mask wraps it within a byte.
                p[2] = static_cast<char>((x + y + 40 * i) & 0xff);
            }
        pdf.add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " + std::to_string(side) +
                " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + std::to_string(samples.size()) + " >>\nstream\n" + samples +
                "\nendstream");
    }
    return pdf.finish(1);
}

std::string simplePdf(const std::vector<SimplePage>& pages, const std::string& title)
{
    fixtures::PdfWriter pdf("1.4");
    std::string kids;
    // The catalog, the page tree and the information dictionary take 1 to 3, so page i is object 4
    // + 2i and its content 5 + 2i.
    const int firstPage = 4;
    for (std::size_t i = 0; i < pages.size(); ++i)
        kids += std::to_string(firstPage + 2 * i) + " 0 R ";
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    pdf.add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    pdf.add("<< /Title (" + title + ") /Producer (folio tests) >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const SimplePage& page = pages[i];
        std::string content;
        char line[200];
        for (const Block& b : page.blocks) {
            // Blocks measure y down from the top, PDF up from the bottom: a block at y 20, 15
            // high, on an 800 point page has its lower edge at 765. Colour bytes become fractions,
            // 0x80 giving 0.5020.
            std::snprintf(line, sizeof line, "%.4f %.4f %.4f rg %.3f %.3f %.3f %.3f re f\n", ((b.rgb >> 16) & 0xff) / 255.0,
                          ((b.rgb >> 8) & 0xff) / 255.0, (b.rgb & 0xff) / 255.0, b.x, page.height - b.y - b.height, b.width, b.height);
            content += line;
        }
        std::snprintf(line, sizeof line, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Resources << >> /Contents %zu 0 R >>",
                      page.width, page.height, firstPage + 2 * i + 1);
        pdf.add(line);
        pdf.add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    return pdf.finish(1, 3);
}

std::string encryptedPdf(const std::string& pdf, const std::string& userPassword)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
    fz_buffer* input = nullptr;
    fz_buffer* output = nullptr;
    fz_stream* stream = nullptr;
    fz_output* out = nullptr;
    pdf_document* doc = nullptr;
    std::string result;
    bool failed = false;
    // MuPDF leaves fz_try by longjmp; without fz_var the pointers set inside could hold stale
    // values when fz_always drops them.
    fz_var(input);
    fz_var(output);
    fz_var(stream);
    fz_var(out);
    fz_var(doc);
    fz_try(ctx)
    {
        input = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
        stream = fz_open_buffer(ctx, input);
        doc = pdf_open_document_with_stream(ctx, stream);
        output = fz_new_buffer(ctx, pdf.size() * 2);
        out = fz_new_output_with_buffer(ctx, output);
        pdf_write_options options = pdf_default_write_options;
        options.do_encrypt = PDF_ENCRYPT_AES_256;
        options.permissions = -1;
        std::snprintf(options.upwd_utf8, sizeof options.upwd_utf8, "%s", userPassword.c_str());
        std::snprintf(options.opwd_utf8, sizeof options.opwd_utf8, "%s-owner", userPassword.c_str());
        pdf_write_document(ctx, doc, out, &options);
        // Closing pushes what the output still holds into the buffer, so it comes before the bytes
        // are read. They are copied because fz_always drops the buffer.
        fz_close_output(ctx, out);
        unsigned char* data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, output, &data);
        result.assign(reinterpret_cast<const char*>(data), size);
    }
    fz_always(ctx)
    {
        fz_drop_output(ctx, out);
        pdf_drop_document(ctx, doc);
        fz_drop_stream(ctx, stream);
        fz_drop_buffer(ctx, output);
        fz_drop_buffer(ctx, input);
    }
    fz_catch(ctx) { failed = true; }
    fz_drop_context(ctx);
    // Thrown only after the context is dropped, so that the exception does not skip any release.
    if (failed)
        throw std::runtime_error("cannot encrypt the test document");
    return result;
}

// Replaces an existing file. If the path cannot be opened the stream is already in its failed
// state, so the check after the write reports that too.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

} // namespace folio::server::test
