// SPDX-License-Identifier: AGPL-3.0-or-later
// Editing documents in memory and saving them: page order (each fixture page carries its own mark)
// before and after a save and a reopen, arguments out of range, the information dictionary, and
// saves that fail or are killed halfway.
#include "Imports/Folio_Codes.h"
#include "server/document/DocumentEditing.h"
#include "server/document/DocumentFile.h"
#include "server/document/DocumentServices.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/fixtures/NavigationPdf.h"
#include "tests/fixtures/PdfWriter.h"
#include "tests/harness/Harness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <csignal>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace folio::server {
namespace {

using fixtures::FixtureKind;

// Document A has six pages of 595 x 842 points, B three of 400 x 600: a page's size tells which
// document it came from, its mark which page it was there.
constexpr int kPagesA = 6, kPagesB = 3;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool qpdfChecks(const std::string& path)
{
    const std::string command = "qpdf --check '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class EditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixtures::writeFixture(a, {FixtureKind::Pdf, kPagesA, "Document A", 595, 842});
        fixtures::writeFixture(b, {FixtureKind::Pdf, kPagesB, "Document B", 400, 600});
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir.file("state")));
    }

    std::shared_ptr<DocumentFile> open(const std::string& path)
    {
        auto opened = DocumentFile::open(services, QString::fromStdString(path));
        EXPECT_TRUE(opened.ok()) << path;
        return opened.ok() ? opened.value() : nullptr;
    }

    // "A1" for page 1 of document A, and so on, read from what each page draws.
    static std::vector<std::string> marks(const DocumentFile& file)
    {
        std::vector<std::string> found;
        for (int page = 0; page < file.pageCount(); ++page) {
            auto bounds = file.engine()->pageBounds(page);
            if (!bounds.ok()) {
                found.push_back("?");
                continue;
            }
            const double scale = 0.25;
            const PixelRect region = pagePixelRect(bounds.value(), scale);
            std::vector<std::uint32_t> pixels(static_cast<std::size_t>(region.width) * region.height);
            auto drawn = file.engine()->render(page, scale, region,
                                               PixelBuffer {reinterpret_cast<std::uint8_t*>(pixels.data()), region.width,
                                                            region.height, region.width * 4});
            if (!drawn.ok()) {
                found.push_back("?");
                continue;
            }
            const bool fromA = bounds.value().width() > 500;
            std::string name = "?";
            for (int original = 1; original <= (fromA ? kPagesA : kPagesB); ++original) {
                const auto mark = fixtures::pageMark(original);
                const int x = static_cast<int>((mark.left + mark.right) / 2 * region.width);
                const int y = static_cast<int>((mark.top + mark.bottom) / 2 * region.height);
                const std::uint32_t rgb = pixels[static_cast<std::size_t>(y) * region.width + x] & 0xffffff;
                if (rgb == (std::uint32_t {mark.colour.r} << 16 | std::uint32_t {mark.colour.g} << 8 | mark.colour.b))
                    name = (fromA ? "A" : "B") + std::to_string(original);
            }
            found.push_back(name);
        }
        return found;
    }

    folio::test::ScratchDir dir;
    std::string a = dir.file("a.pdf");
    std::string b = dir.file("b.pdf");
    DocumentServices services;
};

using Marks = std::vector<std::string>;

// The words of a failed save, for the message of a test that expected it to succeed.
::testing::AssertionResult succeeded(const Result<Done, ServerError>& saved)
{
    if (saved.ok())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(saved.error(), Language::English).toStdString();
}

struct EditCase {
    const char* name;
    // The edits, given the document and the other one (B), in turn.
    std::function<std::vector<DocumentEdit>(const std::shared_ptr<DocumentFile>& self, const std::shared_ptr<DocumentFile>& other)> edits;
    Marks expected;
};

TEST_F(EditTest, EditsShowAtOnceAndSurviveASaveAndAReopen)
{
    const std::vector<EditCase> cases {
        {"delete a range", [](auto&, auto&) { return std::vector<DocumentEdit> {edit::DeletePages {1, 2}}; },
         {"A1", "A4", "A5", "A6"}},
        {"move the first page after the fourth", [](auto&, auto&) { return std::vector<DocumentEdit> {edit::MovePage {3, 0}}; },
         {"A2", "A3", "A4", "A1", "A5", "A6"}},
        {"move the last page before the first", [](auto&, auto&) { return std::vector<DocumentEdit> {edit::MovePage {-1, 5}}; },
         {"A6", "A1", "A2", "A3", "A4", "A5"}},
        {"insert another's pages in the middle",
         [](auto&, auto& other) { return std::vector<DocumentEdit> {edit::InsertPages {2, other->engine(), 0, 2, false}}; },
         {"A1", "A2", "A3", "B1", "B2", "A4", "A5", "A6"}},
        {"insert another's pages before the first",
         [](auto&, auto& other) { return std::vector<DocumentEdit> {edit::InsertPages {-1, other->engine(), 1, 2, true}}; },
         {"B2", "B3", "A1", "A2", "A3", "A4", "A5", "A6"}},
        {"insert its own pages", [](auto& self, auto&) { return std::vector<DocumentEdit> {edit::InsertPages {0, self->engine(), 4, 2, false}}; },
         {"A1", "A5", "A6", "A2", "A3", "A4", "A5", "A6"}},
        {"replace pages by another's",
         [](auto&, auto& other) { return std::vector<DocumentEdit> {edit::ReplacePages {1, other->engine(), 0, 2}}; },
         {"A1", "B1", "B2", "A4", "A5", "A6"}},
        {"insert, move and delete in turn",
         [](auto&, auto& other) {
             return std::vector<DocumentEdit> {edit::InsertPages {5, other->engine(), 0, 3, false}, edit::MovePage {-1, 8},
                                               edit::DeletePages {2, 6}};
         },
         {"B3", "A1", "B1", "B2"}},
    };
    // Each case on a document whose page tree holds its pages in one node, and on one that holds
    // them in nodes of four and two below the root, where pages go into the node they join and
    // every node above counts them.
    for (std::size_t run = 0; run < 2 * cases.size(); ++run) {
        const EditCase& c = cases[run % cases.size()];
        const int perNode = run < cases.size() ? 0 : 4;
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(perNode);
        fixtures::writeFixture(a, {FixtureKind::Pdf, kPagesA, "Document A", 595, 842, perNode});
        const std::string original = readAll(a);
        std::shared_ptr<DocumentFile> file = open(a);
        const std::shared_ptr<DocumentFile> other = open(b);
        ASSERT_TRUE(file && other);
        for (const DocumentEdit& change : c.edits(file, other)) {
            auto edited = editDocument(services, *file, change);
            ASSERT_TRUE(edited.ok()) << describe(edited.error(), Language::English).toStdString();
            file = edited.value();
        }
        EXPECT_EQ(marks(*file), c.expected) << "in memory";
        EXPECT_TRUE(file->changed());

        // A whole copy elsewhere, then the changes appended to the document's own file.
        const std::string copy = dir.file("copy.pdf");
        ASSERT_TRUE(succeeded(saveDocument(*file, {QString::fromStdString(copy), kSaveFull | kSaveCopy})));
        EXPECT_TRUE(file->changed()) << "a copy leaves the document changed";
        ASSERT_TRUE(succeeded(saveDocument(*file, {{}, 0})));
        EXPECT_FALSE(file->changed());
        EXPECT_EQ(readAll(a).substr(0, original.size()), original) << "the changes were appended to the file as it was";
        for (const std::string& saved : {copy, a}) {
            SCOPED_TRACE(saved);
            EXPECT_TRUE(qpdfChecks(saved));
            const auto reopened = open(saved);
            ASSERT_TRUE(reopened);
            EXPECT_EQ(marks(*reopened), c.expected) << "after a reopen";
        }
        // The document goes on being edited and saved after its first save, then whole.
        auto again = editDocument(services, *file, edit::DeletePages {0, 0});
        ASSERT_TRUE(again.ok());
        ASSERT_TRUE(succeeded(saveDocument(*again.value(), {{}, 0})));
        EXPECT_TRUE(qpdfChecks(a));
        const auto last = open(a);
        ASSERT_TRUE(last);
        EXPECT_EQ(marks(*last), Marks(c.expected.begin() + 1, c.expected.end()));
    }
}

TEST_F(EditTest, ANewDocumentMergesTwoKeepsThreePagesAndSaves)
{
    auto made = DocumentFile::created(services);
    ASSERT_TRUE(made.ok());
    std::shared_ptr<DocumentFile> file = made.value();
    EXPECT_EQ(file->pageCount(), 0);
    const auto first = open(a), second = open(b);
    for (const DocumentEdit& change : std::vector<DocumentEdit> {
             edit::InsertPages {-1, first->engine(), 0, kPagesA, true}, edit::InsertPages {kPagesA - 1, second->engine(), 0, kPagesB, true},
             edit::DeletePages {5, 8}, edit::DeletePages {0, 1}}) {
        auto edited = editDocument(services, *file, change);
        ASSERT_TRUE(edited.ok()) << describe(edited.error(), Language::English).toStdString();
        file = edited.value();
    }
    EXPECT_EQ(marks(*file), (Marks {"A3", "A4", "A5"}));
    auto unsaved = saveDocument(*file, {{}, 0});
    ASSERT_FALSE(unsaved.ok());
    EXPECT_EQ(unsaved.error().code, ServerErrc::SaveNoPath);
    const std::string out = dir.file("merged.pdf");
    ASSERT_TRUE(succeeded(saveDocument(*file, {QString::fromStdString(out), 0})));
    EXPECT_EQ(file->path().toStdString(), out);
    EXPECT_TRUE(qpdfChecks(out));
    EXPECT_EQ(marks(*open(out)), (Marks {"A3", "A4", "A5"}));
}

TEST_F(EditTest, InsertedPagesBringTheOutlineEntriesThatLeadToThemWhenAsked)
{
    const std::string navigation = dir.file("navigation.pdf");
    fixtures::writeNavigationPdf(navigation);
    const auto source = open(navigation);
    ASSERT_TRUE(source);
    using Entry = std::tuple<std::string, int, int>; // title, level, page
    const auto outlineOf = [](const DocumentFile& file) {
        std::vector<Entry> entries;
        if (auto read = file.engine()->outline())
            for (const OutlineEntry& e : read.value())
                entries.emplace_back(e.title, e.level, e.target.page);
        return entries;
    };
    for (const bool bookmarks : {true, false}) {
        SCOPED_TRACE(bookmarks);
        auto made = DocumentFile::created(services);
        ASSERT_TRUE(made.ok());
        // Pages 1 to 4 of the source: the entries that lead there come along, at their new pages,
        // with "Part One" that holds them (its own page is not among them: it leads to the first
        // page inserted); "Part Two" and what it holds lead elsewhere and stay behind.
        auto edited = editDocument(services, *made.value(), edit::InsertPages {-1, source->engine(), 1, 4, bookmarks});
        ASSERT_TRUE(edited.ok());
        const std::vector<Entry> expected = bookmarks ? std::vector<Entry> {{"Part One", 1, 0}, {"Chapter 1", 2, 0}, {"Section 1.1", 3, 1}, {"Chapter 2", 2, 3}}
                                                      : std::vector<Entry> {};
        EXPECT_EQ(outlineOf(*edited.value()), expected);
        const std::string out = dir.file("outline.pdf");
        ASSERT_TRUE(succeeded(saveDocument(*edited.value(), {QString::fromStdString(out), 0})));
        EXPECT_TRUE(qpdfChecks(out));
        EXPECT_EQ(outlineOf(*open(out)), expected) << "after a reopen";
    }
}

// A document of three pages whose second one holds a square with its appearance, a note with its
// pop-up, a link to the third page and one to the first.
void writeNotesPdf(const std::string& path)
{
    fixtures::PdfWriter pdf;
    const int catalog = pdf.reserve(), pages = pdf.reserve();
    const int page[3] = {pdf.reserve(), pdf.reserve(), pdf.reserve()};
    const auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
    const std::string box = "0 0 1 rg 0 0 50 50 re f\n";
    const int look = pdf.add("<< /Type /XObject /Subtype /Form /BBox [0 0 50 50] /Length " +
                             std::to_string(box.size()) + " >>\nstream\n" + box + "endstream");
    const int square = pdf.add("<< /Type /Annot /Subtype /Square /Rect [20 20 70 70] /C [0 0 1] /P " + ref(page[1]) +
                               " /AP << /N " + ref(look) + " >> >>");
    const int note = pdf.reserve(), popup = pdf.reserve();
    pdf.set(note, "<< /Type /Annot /Subtype /Text /Rect [100 200 120 220] /Contents (A note) /P " + ref(page[1]) +
                      " /Popup " + ref(popup) + " >>");
    pdf.set(popup, "<< /Type /Annot /Subtype /Popup /Rect [120 100 250 200] /P " + ref(page[1]) + " /Parent " +
                       ref(note) + " >>");
    const int onward = pdf.add("<< /Type /Annot /Subtype /Link /Rect [20 100 80 120] /P " + ref(page[1]) + " /Dest [" +
                               ref(page[2]) + " /Fit] >>");
    const int back = pdf.add("<< /Type /Annot /Subtype /Link /Rect [20 130 80 150] /P " + ref(page[1]) +
                             " /A << /S /GoTo /D [" + ref(page[0]) + " /Fit] >> >>");
    for (int p = 0; p < 3; ++p) {
        std::string body = "<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 300 300]";
        if (p == 1)
            body += " /Annots [" + ref(square) + " " + ref(note) + " " + ref(popup) + " " + ref(onward) + " " +
                    ref(back) + "]";
        pdf.set(page[p], body + " >>");
    }
    pdf.set(pages,
            "<< /Type /Pages /Kids [" + ref(page[0]) + " " + ref(page[1]) + " " + ref(page[2]) + "] /Count 3 >>");
    pdf.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " >>");
    std::ofstream(path, std::ios::binary) << pdf.finish(catalog);
}

// What a saved file holds, read by qpdf: the annotations of each page, each as its subtype and how
// it names the others ("/Text popup 2": its pop-up is the page's third annotation; "/Link to 2": a
// link to the third page; "not its page" where its /P is another page), and how many page objects
// the file holds in all (pages a copy dragged along, outside the page tree, count too).
struct SavedPages {
    std::vector<std::vector<std::string>> annotations;
    int pageObjects = 0;
};

SavedPages savedPages(const std::string& path)
{
    SavedPages saved;
    FILE* pipe = ::popen(("qpdf --json=2 --json-key=pages --json-key=qpdf '" + path + "'").c_str(), "r");
    if (!pipe)
        return saved;
    QByteArray json;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        json.append(buffer, static_cast<qsizetype>(n));
    ::pclose(pipe);
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    const QJsonObject objects = root.value(u"qpdf").toArray().at(1).toObject();
    const auto dictOf = [&](const QString& ref) {
        const QJsonObject entry = objects.value(QStringLiteral("obj:") + ref).toObject();
        return entry.contains(u"stream") ? entry.value(u"stream").toObject().value(u"dict").toObject()
                                         : entry.value(u"value").toObject();
    };
    for (auto it = objects.begin(); it != objects.end(); ++it)
        if (it.key().startsWith(u"obj:") && dictOf(it.key().mid(4)).value(u"/Type").toString() == u"/Page")
            ++saved.pageObjects;
    QStringList pageRefs;
    for (const QJsonValue& page : root.value(u"pages").toArray())
        pageRefs.push_back(page.toObject().value(u"object").toString());
    for (const QString& pageRef : pageRefs) {
        QStringList annots;
        for (const QJsonValue& a : dictOf(pageRef).value(u"/Annots").toArray())
            annots.push_back(a.toString());
        std::vector<std::string> described;
        for (const QString& annot : annots) {
            const QJsonObject dict = dictOf(annot);
            std::string text = dict.value(u"/Subtype").toString().toStdString();
            if (dict.contains(u"/Popup"))
                text += " popup " + std::to_string(annots.indexOf(dict.value(u"/Popup").toString()));
            if (dict.contains(u"/Parent"))
                text += " parent " + std::to_string(annots.indexOf(dict.value(u"/Parent").toString()));
            QJsonArray dest = dict.value(u"/Dest").toArray();
            if (dest.isEmpty())
                dest = dict.value(u"/A").toObject().value(u"/D").toArray();
            if (!dest.isEmpty())
                text += " to " + std::to_string(pageRefs.indexOf(dest.at(0).toString()));
            if (dict.value(u"/P").toString() != pageRef)
                text += " not its page";
            described.push_back(text);
        }
        saved.annotations.push_back(described);
    }
    return saved;
}

// A page's links as text, for comparing and for the message: area, then page and point or address.
std::vector<std::string> described(const PageLinks& links)
{
    std::vector<std::string> out;
    for (const PageLink& link : links) {
        char text[160];
        std::snprintf(text, sizeof text, "%.1f %.1f %.1f %.1f -> %d", link.area.x0, link.area.y0, link.area.x1,
                      link.area.y1, link.target.page);
        std::string line = text;
        if (link.target.at) {
            std::snprintf(text, sizeof text, " at %.1f %.1f", link.target.at->x, link.target.at->y);
            line += text;
        }
        out.push_back(line + " " + link.target.uri);
    }
    return out;
}

TEST_F(EditTest, InsertedPagesBringTheirAnnotationsAndTheirLinksLeadToTheirCopies)
{
    // Links of every kind (the navigation fixture's first page), pages 0 to 3 placed after page 1
    // of A: a link to one of them leads to its copy (from 2 on), a link to a page left behind is
    // left out, links out of the document stay as they were.
    const std::string navigation = dir.file("navigation.pdf");
    fixtures::writeNavigationPdf(navigation);
    const auto source = open(navigation);
    ASSERT_TRUE(source);
    const PageLinks links = source->engine()->links(0).value();
    PageLinks expected;
    for (const PageLink& link : links) {
        if (!link.target.internal()) {
            expected.push_back(link);
        } else if (link.target.page <= 3) {
            PageLink moved = link;
            moved.target.page += 2;
            expected.push_back(moved);
        }
    }
    ASSERT_GT(expected.size(), 2u);
    ASSERT_LT(expected.size(), links.size()) << "one link leads to a page left behind";
    auto edited = editDocument(services, *open(a), edit::InsertPages{1, source->engine(), 0, 4, false});
    ASSERT_TRUE(edited.ok());
    EXPECT_EQ(described(edited.value()->engine()->links(2).value()), described(expected)) << "in memory";
    const std::string out = dir.file("linked.pdf");
    ASSERT_TRUE(succeeded(saveDocument(*edited.value(), {QString::fromStdString(out), kSaveFull})));
    EXPECT_TRUE(qpdfChecks(out));
    EXPECT_EQ(described(open(out)->engine()->links(2).value()), described(expected)) << "after a reopen";
    EXPECT_EQ(savedPages(out).pageObjects, kPagesA + 4) << "no page of the source came along outside the page tree";

    // A page copied within its own document keeps leading where it led.
    auto copied = editDocument(services, *source,
                               edit::InsertPages{fixtures::kNavigationPages - 1, source->engine(), 0, 1, false});
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(described(copied.value()->engine()->links(fixtures::kNavigationPages).value()), described(links));

    // Annotations that name each other (a note and its pop-up) name each other's copies, and each
    // its own page; a link to the page inserted with it leads to its copy, the one to the first
    // page (left behind) is left out.
    const std::string notes = dir.file("notes.pdf");
    writeNotesPdf(notes);
    const std::vector<std::string> annotated{"/Square", "/Text popup 2", "/Popup parent 1", "/Link to 2"};
    auto withNotes = editDocument(services, *open(a), edit::InsertPages{0, open(notes)->engine(), 1, 2, false});
    ASSERT_TRUE(withNotes.ok());
    const std::string noted = dir.file("noted.pdf");
    ASSERT_TRUE(succeeded(saveDocument(*withNotes.value(), {QString::fromStdString(noted), kSaveFull})));
    EXPECT_TRUE(qpdfChecks(noted));
    const SavedPages saved = savedPages(noted);
    ASSERT_EQ(saved.annotations.size(), static_cast<std::size_t>(kPagesA + 2));
    EXPECT_EQ(saved.annotations[1], annotated);
    EXPECT_TRUE(saved.annotations[0].empty() && saved.annotations[2].empty());
    EXPECT_EQ(saved.pageObjects, kPagesA + 2);
}

// A document of three pages with a form: a text field "name" that is its own widget, on the second
// page, and a field "address" whose fields "street" and "city" have their widgets on the second
// and the third page.
void writeFormPdf(const std::string& path)
{
    // The catalog's key of the interactive form, as the file format spells it.
    const std::string formEntry = {'A', 'c', 'r', 'o', 'F', 'o', 'r', 'm'};
    fixtures::PdfWriter pdf;
    const int catalog = pdf.reserve(), pages = pdf.reserve();
    const int page[3] = {pdf.reserve(), pdf.reserve(), pdf.reserve()};
    const auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int name = pdf.add("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ann) /Rect [20 200 200 220] /P " +
                             ref(page[1]) + " /DA (/Helv 12 Tf 0 g) >>");
    const int address = pdf.reserve(), street = pdf.reserve(), city = pdf.reserve();
    pdf.set(street, "<< /Type /Annot /Subtype /Widget /T (street) /V (Main Street) /Rect [20 150 200 170] /P " +
                        ref(page[1]) + " /Parent " + ref(address) + " >>");
    pdf.set(city, "<< /Type /Annot /Subtype /Widget /T (city) /V (Springfield) /Rect [20 150 200 170] /P " +
                      ref(page[2]) + " /Parent " + ref(address) + " >>");
    pdf.set(address, "<< /FT /Tx /T (address) /DA (/Helv 10 Tf 0 g) /Kids [" + ref(street) + " " + ref(city) + "] >>");
    for (int p = 0; p < 3; ++p) {
        std::string body = "<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 300 300]";
        if (p == 1)
            body += " /Annots [" + ref(name) + " " + ref(street) + "]";
        if (p == 2)
            body += " /Annots [" + ref(city) + "]";
        pdf.set(page[p], body + " >>");
    }
    pdf.set(pages,
            "<< /Type /Pages /Kids [" + ref(page[0]) + " " + ref(page[1]) + " " + ref(page[2]) + "] /Count 3 >>");
    pdf.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " /" + formEntry + " << /Fields [" + ref(name) + " " +
                         ref(address) + "] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv " + ref(font) + " >> >> >> >>");
    std::ofstream(path, std::ios::binary) << pdf.finish(catalog);
}

// The form's fields as qpdf reads them from a saved file: full name, value and page (from 1).
std::vector<std::string> savedFields(const std::string& path)
{
    std::vector<std::string> fields;
    FILE* pipe = ::popen(("qpdf --json=2 --json-key=acroform '" + path + "'").c_str(), "r");
    if (!pipe)
        return fields;
    QByteArray json;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        json.append(buffer, static_cast<qsizetype>(n));
    ::pclose(pipe);
    for (const QJsonValue& field :
         QJsonDocument::fromJson(json).object().value(u"acroform").toObject().value(u"fields").toArray()) {
        const QJsonObject f = field.toObject();
        // Text strings come as "u:" and the text.
        const QString value = f.value(u"value").toString();
        fields.push_back(f.value(u"fullname").toString().toStdString() + " = " +
                         (value.startsWith(u"u:") ? value.mid(2) : value).toStdString() + " on " +
                         std::to_string(f.value(u"pageposfrom1").toInt()));
    }
    std::sort(fields.begin(), fields.end());
    return fields;
}

TEST_F(EditTest, FormFieldsComeWithInsertedPagesRenamedWhereTheNameIsTakenAndGoWithDeletedOnes)
{
    // The second page twice: the fields of its widgets come along ("address" holding only
    // "street", whose widget is there), the second time under names of their own, and the widget
    // of "city", on a page left behind, stays there.
    const std::string form = dir.file("form.pdf");
    writeFormPdf(form);
    const auto source = open(form);
    ASSERT_TRUE(source);
    std::shared_ptr<DocumentFile> file = open(a);
    for (const int after : {0, 1}) {
        auto edited = editDocument(services, *file, edit::InsertPages {after, source->engine(), 1, 1, false});
        ASSERT_TRUE(edited.ok());
        file = edited.value();
    }
    const std::string out = dir.file("filled.pdf");
    ASSERT_TRUE(succeeded(saveDocument(*file, {QString::fromStdString(out), kSaveFull})));
    EXPECT_TRUE(qpdfChecks(out));
    EXPECT_EQ(savedFields(out),
              (std::vector<std::string> {"address-2.street = Main Street on 3", "address.street = Main Street on 2",
                                         "name = Ann on 2", "name-2 = Ann on 3"}));
    EXPECT_EQ(savedPages(out).pageObjects, kPagesA + 2);
    EXPECT_EQ(savedFields(form).size(), 3u) << "the source keeps its form";

    // Pages deleted take their widgets out of the form, and a field left without any goes too.
    for (const auto& [page, left] : std::vector<std::pair<int, std::vector<std::string>>> {
             {1, {"address.city = Springfield on 2"}}, {2, {"address.street = Main Street on 2", "name = Ann on 2"}}}) {
        SCOPED_TRACE(page);
        auto deleted = editDocument(services, *open(form), edit::DeletePages {page, page});
        ASSERT_TRUE(deleted.ok());
        const std::string rest = dir.file("rest.pdf");
        ASSERT_TRUE(succeeded(saveDocument(*deleted.value(), {QString::fromStdString(rest), kSaveFull | kSaveCopy})));
        EXPECT_TRUE(qpdfChecks(rest));
        EXPECT_EQ(savedFields(rest), left);
        EXPECT_EQ(savedPages(rest).pageObjects, 2) << "no deleted page is kept by the form";
    }
}

TEST_F(EditTest, ReplacedPagesKeepTheirNotesOnTheNewPagesWhenAsked)
{
    const std::string notes = dir.file("notes.pdf");
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        writeNotesPdf(notes);
        auto replaced = editDocument(services, *open(notes), edit::ReplacePages{1, open(b)->engine(), 0, 1, keep});
        ASSERT_TRUE(replaced.ok());
        ASSERT_TRUE(succeeded(saveDocument(*replaced.value(), {{}, kSaveFull})));
        EXPECT_TRUE(qpdfChecks(notes));
        const SavedPages saved = savedPages(notes);
        ASSERT_EQ(saved.annotations.size(), 3u);
        const std::vector<std::string> kept{"/Text popup 1", "/Popup parent 0"};
        EXPECT_EQ(saved.annotations[1], keep ? kept : std::vector<std::string>());
        EXPECT_EQ(saved.pageObjects, 3) << "the page replaced is gone";
        EXPECT_EQ(marks(*open(notes))[1], "B1");
    }
}

TEST_F(EditTest, EncryptionIsKeptAndADocumentThatForbidsChangesIsRefused)
{
    // Encrypted with an owner password only, as most encrypted documents are: they open without
    // one; the second forbids changes.
    const std::string open_ = dir.file("encrypted.pdf"), locked = dir.file("locked.pdf");
    ASSERT_EQ(std::system(("qpdf --encrypt '' owner 256 -- '" + a + "' '" + open_ + "'").c_str()), 0);
    ASSERT_EQ(std::system(("qpdf --encrypt '' owner 256 --modify=none --assemble=n -- '" + a + "' '" + locked + "'").c_str()), 0);

    for (const int type : {0, kSaveFull}) {
        SCOPED_TRACE(type);
        std::system(("qpdf --encrypt '' owner 256 -- '" + a + "' '" + open_ + "'").c_str());
        auto edited = editDocument(services, *open(open_), edit::DeletePages {0, 1});
        ASSERT_TRUE(edited.ok()) << describe(edited.error(), Language::English).toStdString();
        ASSERT_TRUE(succeeded(saveDocument(*edited.value(), {{}, type})));
        EXPECT_TRUE(qpdfChecks(open_));
        const auto reopened = open(open_);
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(reopened->engine()->facts().value().encrypted) << "the encryption stays";
        EXPECT_EQ(marks(*reopened), (Marks {"A3", "A4", "A5", "A6"}));
    }

    const auto forbidding = open(locked);
    ASSERT_TRUE(forbidding);
    auto refused = editDocument(services, *forbidding, edit::DeletePages {0, 0});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ServerErrc::EditForbidden);
    auto decrypted = saveDocument(*forbidding, {QString::fromStdString(dir.file("plain.pdf")), kSaveDecrypt});
    ASSERT_FALSE(decrypted.ok());
    EXPECT_EQ(decrypted.error().code, ServerErrc::EditForbidden);
    EXPECT_EQ(forbidding->pageCount(), kPagesA);
}

TEST_F(EditTest, ThumbnailsAreWrittenWithTheNextSaveAndRemoved)
{
    const auto thumbs = [&](const std::string& path) {
        const std::string bytes = readAll(path);
        int count = 0;
        for (std::size_t at = bytes.find("/Thumb"); at != std::string::npos; at = bytes.find("/Thumb", at + 1))
            ++count;
        return count;
    };
    auto file = open(a);
    for (const DocumentEdit& change : std::vector<DocumentEdit> {edit::CreateThumbs {0, 2}, edit::DeleteThumbs {1, 1}}) {
        auto edited = editDocument(services, *file, change);
        ASSERT_TRUE(edited.ok());
        file = edited.value();
    }
    EXPECT_EQ(thumbs(a), 0) << "nothing is written before the save";
    ASSERT_TRUE(succeeded(saveDocument(*file, {{}, kSaveFull})));
    EXPECT_TRUE(qpdfChecks(a));
    EXPECT_EQ(thumbs(a), 2);
    EXPECT_EQ(marks(*open(a)), (Marks {"A1", "A2", "A3", "A4", "A5", "A6"}));
}

TEST_F(EditTest, ARepairedDocumentIsSavedWholeAndItsPagesStay)
{
    // MuPDF rebuilt the cross-reference table of this one, so that appending to the file as it was
    // would chain onto offsets that are wrong: the save without kSaveFull rewrites it whole.
    const std::string broken = dir.file("broken.pdf");
    fixtures::writeFixture(broken, {FixtureKind::BadXref, kPagesA, "Broken", 595, 842});
    const std::string original = readAll(broken);
    const auto file = open(broken);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->engine()->facts().value().repaired);
    auto edited = editDocument(services, *file, edit::MovePage {-1, 5});
    ASSERT_TRUE(edited.ok());
    ASSERT_TRUE(succeeded(saveDocument(*edited.value(), {{}, 0})));
    EXPECT_NE(readAll(broken).substr(0, original.size()), original) << "written whole";
    EXPECT_TRUE(qpdfChecks(broken));
    EXPECT_EQ(marks(*open(broken)), (Marks {"A6", "A1", "A2", "A3", "A4", "A5"}));
}

TEST_F(EditTest, ArgumentsOutOfRangeFailEachWithItsOwnErrorAndChangeNothing)
{
    const auto file = open(a), other = open(b);
    struct Bad {
        DocumentEdit change;
        ServerErrc code;
        const char* parameter; // the first argument of the error, where it names one
    };
    const std::vector<Bad> cases {
        {edit::DeletePages {-1, 2}, ServerErrc::PageArgument, "nStartPage"},
        {edit::DeletePages {6, 6}, ServerErrc::PageArgument, "nStartPage"},
        {edit::DeletePages {3, 2}, ServerErrc::PageArgument, "nEndPage"},
        {edit::DeletePages {2, 6}, ServerErrc::PageArgument, "nEndPage"},
        {edit::DeletePages {0, 5}, ServerErrc::DeleteAllPages, nullptr},
        {edit::InsertPages {-2, other->engine(), 0, 1, false}, ServerErrc::PageArgument, "nInsertPageAfter"},
        {edit::InsertPages {6, other->engine(), 0, 1, false}, ServerErrc::PageArgument, "nInsertPageAfter"},
        {edit::InsertPages {0, other->engine(), 3, 1, false}, ServerErrc::PageArgument, "nStartPage"},
        {edit::InsertPages {0, other->engine(), 1, 3, false}, ServerErrc::PageArgument, "nNumPages"},
        {edit::InsertPages {0, other->engine(), 0, 0, false}, ServerErrc::PageArgument, "nNumPages"},
        {edit::ReplacePages {5, other->engine(), 0, 2}, ServerErrc::PageArgument, "nNumPages"},
        {edit::ReplacePages {0, other->engine(), -1, 1}, ServerErrc::PageArgument, "nStartSourcePage"},
        {edit::MovePage {6, 0}, ServerErrc::PageArgument, "nMoveAfterThisPage"},
        {edit::MovePage {0, 6}, ServerErrc::PageArgument, "nPageToMove"},
        {edit::SetInfo {"Two words", "x"}, ServerErrc::BadInfoKey, "Two words"},
        {edit::SetInfo {"", "x"}, ServerErrc::BadInfoKey, ""},
        {edit::SetInfo {"A/B", "x"}, ServerErrc::BadInfoKey, "A/B"},
        {edit::CreateThumbs {0, 6}, ServerErrc::PageArgument, "nLastPage"},
    };
    for (const auto& bad : cases) {
        auto refused = editDocument(services, *file, bad.change);
        ASSERT_FALSE(refused.ok()) << "variant " << bad.change.index();
        EXPECT_EQ(refused.error().code, bad.code) << refused.error().name;
        if (bad.parameter) {
            EXPECT_EQ(refused.error().arguments.value(0).toStdString(), bad.parameter);
        }
    }
    EXPECT_EQ(marks(*file), (Marks {"A1", "A2", "A3", "A4", "A5", "A6"})) << "nothing changed";
    EXPECT_FALSE(file->changed());
    EXPECT_EQ(describe(makeError(ServerErrc::PageArgument, {}, {"nEndPage", "9", "2", "5"}), Language::English).toStdString(),
              "The value 9 of nEndPage cannot be used: give a value from 2 to 5.");
}

TEST_F(EditTest, InformationIsSetInUnicodeAndIdentifiersChangeWithEachSave)
{
    auto file = open(a);
    const std::string title = "日本語の題 \xE2\x98\x83";
    for (const DocumentEdit& change : std::vector<DocumentEdit> {edit::SetInfo {"Title", title}, edit::SetInfo {"Author", "Ann"},
                                                                  edit::SetInfo {"Author", ""}, edit::SetInfo {"Project", "Folio"}}) {
        auto edited = editDocument(services, *file, change);
        ASSERT_TRUE(edited.ok());
        file = edited.value();
    }
    EXPECT_EQ(file->metadata("Title").toStdString(), title) << "in memory";
    ASSERT_TRUE(succeeded(saveDocument(*file, {{}, kSaveFull})));
    const auto facts = file->engine()->facts();
    ASSERT_TRUE(facts.ok());
    const auto reopened = open(a);
    EXPECT_EQ(reopened->metadata("Title").toStdString(), title);
    EXPECT_EQ(reopened->metadata("Author").toStdString(), "");
    EXPECT_EQ(reopened->metadata("Project").toStdString(), "Folio");
    const auto first = reopened->engine()->facts();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value().permanentId.size(), 32u);
    EXPECT_TRUE(first.value().permanentId.find_first_not_of("0123456789ABCDEF") == std::string::npos);
    // A second save keeps the permanent half and makes a new instance half.
    ASSERT_TRUE(succeeded(saveDocument(*reopened, {QString::fromStdString(dir.file("second.pdf")), kSaveFull})));
    const auto second = open(dir.file("second.pdf"))->engine()->facts();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value().permanentId, first.value().permanentId);
    EXPECT_NE(second.value().instanceId, first.value().instanceId);
}

TEST_F(EditTest, SavesRefuseWhatWouldLoseSomebodysDataAndNameTheCause)
{
    auto file = open(a);
    auto edited = editDocument(services, *file, edit::DeletePages {0, 0});
    ASSERT_TRUE(edited.ok());
    file = edited.value();

    // Somebody else replaced the file since it was read (by a rename, as editors save).
    fixtures::writeFixture(dir.file("theirs.pdf"), {FixtureKind::Pdf, 2, "Somebody else's", 595, 842});
    std::filesystem::rename(dir.file("theirs.pdf"), a);
    const std::string theirs = readAll(a);
    auto refused = saveDocument(*file, {{}, 0});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ServerErrc::SaveTargetChanged);
    EXPECT_EQ(readAll(a), theirs);

    auto gone = saveDocument(*file, {QString::fromStdString(dir.file("no such folder/out.pdf")), 0});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().code, ServerErrc::SaveFolderGone);
    auto folder = saveDocument(*file, {QString::fromStdString(dir.path()), 0});
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().code, ServerErrc::SaveNotRegular);
    auto relative = saveDocument(*file, {QStringLiteral("out.pdf"), 0});
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().code, ServerErrc::RelativePath);
    auto type = saveDocument(*file, {{}, 0x100});
    ASSERT_FALSE(type.ok());
    EXPECT_EQ(type.error().code, ServerErrc::BadSaveType);

    // Told to, it replaces their file, and is then the document's own.
    ASSERT_TRUE(succeeded(saveDocument(*file, {{}, kSaveOverwrite})));
    EXPECT_EQ(open(a)->pageCount(), kPagesA - 1);
    EXPECT_TRUE(QDir(QString::fromStdString(dir.path())).entryList({QStringLiteral(".*folio-save*")}, QDir::Hidden | QDir::Files).isEmpty());
}

// Makes this process's mounts its own: a private mount namespace (in a user namespace of its own
// when it is not root), in which nothing it mounts is seen by any other process, and which goes
// when the process ends. False where neither is permitted. Called before any thread is started,
// since a process with threads may not enter a user namespace.
bool privateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        const auto put = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.close();
            return static_cast<bool>(out);
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
            || !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Mounts made from here on stay in this namespace, whatever the machine shares.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool noTemporaryFileIn(const std::string& folder)
{
    return QDir(QString::fromStdString(folder)).entryList({QStringLiteral(".*folio-save*")}, QDir::Hidden | QDir::Files).isEmpty();
}

// The exit status of a child that could not set up what its job needs, for the test to skip.
constexpr int kCannot = 77;

// The saves that the tests below limit, refuse or kill run in a process of their own, started afresh
// from this test program (a fork of a process with threads may hang on a lock another thread held):
// this disabled test is what such a process runs, told by FOLIO_EDIT_CHILD what to do, as "KIND
// PATH". Every kind but "delete" moves the last page of the document PATH to the front and saves it
// whole where the file system refuses the new file, expecting the error of that refusal, the old
// file byte for byte and no temporary file:
//   full-disk     under a file size limit (EFBIG)
//   no-space      PATH copied onto a tmpfs barely larger than it, mounted on PATH.small in a mount
//                 namespace of the process's own (ENOSPC)
//   read-only     PATH's folder bound read-only onto itself in such a namespace (EROFS)
//   no-permission PATH's folder not writable by the user, the process dropping root for an
//                 unprivileged user first (EACCES)
// "delete" deletes the first half and saves. The exit status says how it went (kCannot: the job's
// setting could not be made here).
TEST(EditChild, DISABLED_Save)
{
    const QString job = qEnvironmentVariable("FOLIO_EDIT_CHILD");
    const int space = job.indexOf(u' ');
    if (space < 0)
        GTEST_SKIP() << "run by the tests below only";
    const QString kind = job.left(space);
    std::string path = job.mid(space + 1).toStdString();
    const std::string folder = std::filesystem::path(path).parent_path();

    if (kind == u"no-space" || kind == u"read-only") {
        if (!privateMounts())
            _exit(kCannot);
        if (kind == u"no-space") {
            const std::string original = readAll(path), small = path + ".small";
            std::filesystem::create_directory(small);
            const std::string size = "size=" + std::to_string((original.size() / 4096 + 2) * 4096);
            if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0)
                _exit(kCannot);
            path = small + "/document.pdf";
            std::ofstream(path, std::ios::binary) << original;
            if (readAll(path) != original)
                _exit(20);
        } else if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0
                   || ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            _exit(kCannot);
        }
    }

    DocumentServices own;
    auto opened = DocumentFile::open(own, QString::fromStdString(path));
    if (!opened.ok())
        _exit(10);
    const bool deletes = kind == u"delete";
    const DocumentEdit change = deletes ? DocumentEdit {edit::DeletePages {0, opened.value()->pageCount() / 2 - 1}}
                                        : DocumentEdit {edit::MovePage {-1, opened.value()->pageCount() - 1}};
    auto edited = editDocument(own, *opened.value(), change);
    if (!edited.ok())
        _exit(11);
    if (deletes)
        _exit(saveDocument(*edited.value(), {{}, kSaveFull}).ok() ? 0 : 12);

    if (kind == u"full-disk") {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    } else if (kind == u"no-permission" && ::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(kCannot);
    }
    const std::string before = readAll(path);
    auto saved = saveDocument(*edited.value(), {{}, kSaveFull});
    const ServerErrc expected = kind == u"full-disk" || kind == u"no-space" ? ServerErrc::SaveDiskFull : ServerErrc::SavePermission;
    if (saved.ok() || saved.error().code != expected) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(kind), saved.ok() ? "saved" : qPrintable(describe(saved.error(), Language::English)));
        _exit(13);
    }
    if (readAll(path) != before)
        _exit(14);
    _exit(noTemporaryFileIn(std::filesystem::path(path).parent_path()) ? 0 : 15);
}

// Starts the child above for `job` and answers how it ended (waitpid's status), killing it first
// after `killAfter` when that is given.
int inChild(const std::string& job, std::chrono::microseconds killAfter = std::chrono::microseconds(-1))
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const pid_t child = fork();
    if (child == 0) {
        setenv("FOLIO_EDIT_CHILD", job.c_str(), 1);
        execl(self.c_str(), self.c_str(), "--gtest_filter=EditChild.DISABLED_Save", "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (killAfter.count() >= 0) {
        std::this_thread::sleep_for(killAfter);
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST_F(EditTest, SavesThatTheFileSystemRefusesFailByTheCauseAndLeaveTheOldFile)
{
    struct Refusal {
        const char* kind;
        const char* why; // what the test needs, for a skip where the machine does not allow it
    };
    const std::vector<Refusal> refusals {
        {"full-disk", nullptr},
        {"no-space", "a private mount namespace for a small tmpfs (root, or user namespaces)"},
        {"read-only", "a private mount namespace for a read-only bind mount (root, or user namespaces)"},
        {"no-permission", "dropping root for an unprivileged user"},
    };
    std::vector<std::string> skipped;
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.kind);
        // Each in a folder of its own, which the read-only and permission cases take away.
        const std::string folder = dir.file(refusal.kind);
        std::filesystem::create_directory(folder);
        const std::string document = folder + "/document.pdf";
        fixtures::writeFixture(document, {FixtureKind::Pdf, 60, "Big", 595, 842});
        const std::string before = readAll(document);
        if (std::string(refusal.kind) == "no-permission")
            std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                                                     | std::filesystem::perms::group_read | std::filesystem::perms::group_exec
                                                     | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
        const int status = inChild(std::string(refusal.kind) + " " + document);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == kCannot && refusal.why) {
            skipped.push_back(std::string(refusal.kind) + " (needs " + refusal.why + ")");
            continue;
        }
        // 13: another error or none, 14: the old file changed, 15: a temporary file left.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(readAll(document), before);
        EXPECT_TRUE(noTemporaryFileIn(folder));
    }
    if (!skipped.empty()) {
        std::string list;
        for (const std::string& s : skipped)
            list += (list.empty() ? "" : ", ") + s;
        GTEST_SKIP() << "not possible here: " << list;
    }
}

TEST_F(EditTest, ASaveKilledAtAnyMomentLeavesTheOldFileOrTheNewOneAndNoLeftovers)
{
    const std::string big = dir.file("manual.pdf");
    fixtures::writeFixture(big, {FixtureKind::Pdf, 400, "Manual", 595, 842});
    const std::string before = readAll(big);
    int old = 0, renewed = 0;
    // The last save is not killed, so that a loaded machine, slow to get through a save, still shows
    // the new file once.
    for (const int micros : {0, 4000, 8000, 12000, 16000, 20000, 25000, 30000, 40000, 60000, -1}) {
        SCOPED_TRACE(micros);
        fixtures::writeFixture(big, {FixtureKind::Pdf, 400, "Manual", 595, 842});
        const int status = inChild("delete " + big, std::chrono::microseconds(micros));
        if (micros < 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        const std::string now = readAll(big);
        if (now == before) {
            ++old;
        } else {
            ++renewed;
            EXPECT_TRUE(qpdfChecks(big));
            EXPECT_EQ(open(big)->pageCount(), 200);
        }
        removeUnfinishedSaves();
        EXPECT_TRUE(noTemporaryFileIn(dir.path()));
    }
    // The kill points cover both sides of the rename (the first kill comes before the child opens).
    EXPECT_GT(old, 0);
    EXPECT_GT(renewed, 0);
}

} // namespace
} // namespace folio::server
