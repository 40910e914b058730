// SPDX-License-Identifier: AGPL-3.0-or-later
// folio-remote against the real viewer and server on the private display and bus: each command as
// a person or an editor runs it, and the result read back from the screen, from the printed file
// and from folio-remote's own list.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "tests/e2e/ViewerDriver.h"
#include "tests/fixtures/NavigationPdf.h"
#include "tests/server/XHost.h"

using namespace folio::test;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs folio-remote with `args` from `folder` in the language `lang`.
Outcome Remote(const std::string& args, const std::string& folder = "/", const std::string& lang = "C.UTF-8")
{
    Outcome o;
    o.output = shell("cd " + shellQuote(folder) + " && env -u LC_ALL -u LC_MESSAGES LANG=" + lang + " " +
                         FOLIO_REMOTE + " " + args + " 2>&1",
                     &o.status);
    return o;
}

class RemoteControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOLIO_REQUIRE_HARNESS();
        ViewerDriver::EndServer();
        dir = std::make_unique<ScratchDir>();
        ten = dir->file("ten.pdf");
        folio::fixtures::writeFixture(ten, {.pages = 10, .title = "Ten"});
        folio::fixtures::writeFixture(dir->file("three.pdf"), {.pages = 3, .title = "Three"});
    }
    void TearDown() override
    {
        viewer.reset();
        ViewerDriver::EndServer();
    }
    void StartViewerWith(const std::string& file)
    {
        viewer = std::make_unique<ViewerDriver>();
        ASSERT_TRUE(viewer->Start());
        ASSERT_TRUE(viewer->Open(file));
        ASSERT_TRUE(waitUntil([&] { return viewer->Panel3Text() == "1 / 10"; }, 20s)) << viewer->Panel3Text();
    }

    std::unique_ptr<ScratchDir> dir;
    std::string ten;
    std::unique_ptr<ViewerDriver> viewer;
};

TEST_F(RemoteControl, WithoutAServerItSaysSoAndStartsNone)
{
    const Outcome o = Remote("list");
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.output, "folio-remote: no Folio document server is running\n");
    EXPECT_FALSE(ViewerDriver::ServerRunning());
}

TEST_F(RemoteControl, PagesZoomsListsAndPrintsTheViewersDocument)
{
    const std::string output = env("FOLIO_TEST_PRINT_OUTPUT");
    std::remove(output.c_str());
    StartViewerWith(ten);

    Outcome o = Remote("list");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(std::regex_match(o.output, std::regex("1\t1/10\t[0-9]+%\t" + ten + "\n"))) << o.output;

    // Pages count from 1, as the viewer shows them; the viewer's own buttons go on from there.
    o = Remote("goto 4");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_TRUE(viewer->ShowsPage(4));
    EXPECT_EQ(Remote("list").output.substr(0, 7), "1\t4/10\t");

    // The file named in any of the ways a shell or an editor names it, a symbolic link to it (in
    // another folder, so that no text of the path matches) included.
    std::filesystem::create_directory(dir->file("links"));
    std::filesystem::create_symlink(ten, dir->file("links/alias.pdf"));
    for (const std::string& file :
         std::vector<std::string>{"ten.pdf", "./ten.pdf", ten, "file://" + ten, "links/alias.pdf"}) {
        o = Remote("goto 7 --file " + shellQuote(file), dir->path());
        EXPECT_EQ(o.status, 0) << file << ": " << o.output;
    }
    EXPECT_TRUE(viewer->ShowsPage(7));

    // Zooms: a percentage shows in the list; a fit type changes what is painted.
    EXPECT_EQ(Remote("zoom 150%").status, 0);
    EXPECT_TRUE(std::regex_search(Remote("list").output, std::regex("^1\t7/10\t150%\t")));
    const std::size_t before = viewer->ViewDigest();
    EXPECT_EQ(Remote("zoom fit-width").status, 0);
    EXPECT_TRUE(waitUntil([&] { return viewer->ViewDigest() != before; }, 10s));
    EXPECT_EQ(Remote("zoom actual").status, 0);
    EXPECT_TRUE(std::regex_search(Remote("list").output, std::regex("^1\t7/10\t100%\t")));

    // Requests that cannot be done, in English and in Japanese; nothing changes.
    struct Case {
        const char* args;
        const char* lang;
        int status;
        const char* says;
    };
    const Case refused[] = {
        {"goto 11", "C", 1, "folio-remote: page 11 is outside the document (pages 1 to 10)\n"},
        {"goto 0", "en_GB.UTF-8", 1, "folio-remote: page 0 is outside the document (pages 1 to 10)\n"},
        {"goto 11", "ja_JP.UTF-8", 1, "folio-remote: ページ 11 は文書の範囲外です (1 - 10 ページ)\n"},
        {"goto three", "C", 2, "folio-remote: not a page number: three\n"},
        // Page numbers are digits alone: no blank, sign or other base is taken.
        {"goto ' 2'", "C", 2, "folio-remote: not a page number:  2\n"},
        {"goto +2", "C", 2, "folio-remote: not a page number: +2\n"},
        {"goto -1", "C", 2, "folio-remote: not a page number: -1\n"},
        {"goto '2 '", "C", 2, "folio-remote: not a page number: 2 \n"},
        {"goto 0x2", "C", 2, "folio-remote: not a page number: 0x2\n"},
        // What an argument says goes to the terminal escaped.
        {"goto '\x1b[31m\n2'", "C", 2, "folio-remote: not a page number: \\033[31m\\n2\n"},
        {"zoom '5\t%'", "C", 2,
         "folio-remote: not a zoom: 5\\t% (actual, fit-width, fit-page or a percentage from 1 to 6400)\n"},
        {"'\xc2\x9b"
         "31m\xff'",
         "C", 2, "folio-remote: unknown command: \\302\\23331m\\377\n"},
        {"zoom 0", "C", 2,
         "folio-remote: not a zoom: 0 (actual, fit-width, fit-page or a percentage from 1 to 6400)\n"},
        {"zoom", "C", 2, "folio-remote: zoom needs an argument\n"},
        {"mode sideways", "C", 2, "folio-remote: not a view mode: sideways (single or continuous)\n"},
        {"mode", "C", 2, "folio-remote: mode needs an argument\n"},
        {"jump 3", "C", 2, "folio-remote: unknown command: jump\n"},
        {"goto 2 --file three.pdf", "C", 3, nullptr},
    };
    for (const Case& c : refused) {
        o = Remote(c.args, dir->path(), c.lang);
        EXPECT_EQ(o.status, c.status) << c.args << ": " << o.output;
        if (c.says) {
            EXPECT_EQ(o.output, c.says) << c.args;
        }
    }
    EXPECT_TRUE(viewer->ShowsPage(7));

    // The view mode: the pages one under the other (with the gap above the page on show, shown
    // from its top), then single pages again, on the same page.
    EXPECT_EQ(Remote("goto 7").status, 0);
    std::this_thread::sleep_for(500ms);
    const std::size_t single = viewer->ViewDigest();
    EXPECT_EQ(Remote("mode continuous").status, 0);
    EXPECT_TRUE(waitUntil([&] { return viewer->ViewDigest() != single; }, 10s));
    EXPECT_EQ(Remote("list").output.substr(0, 7), "1\t7/10\t");
    EXPECT_EQ(Remote("mode single").status, 0);
    EXPECT_TRUE(viewer->ShowsPage(7));

    // Printing: every page, in order, and the viewer shows what it showed.
    EXPECT_EQ(Remote("print").status, 0);
    const std::optional<std::string> printed = printedOutput(output);
    ASSERT_TRUE(printed.has_value()) << "no complete print output";
    const std::string& ps = *printed;
    EXPECT_NE(ps.find("%%Pages: 10"), std::string::npos);
    EXPECT_TRUE(viewer->ShowsPage(7));
}

// A file whose name holds a terminal's escape sequence, a line break and tabs: the list shows it on
// one line, escaped, and so does a message that names a file.
TEST_F(RemoteControl, TextPrintsAPagesTextOneLineALine)
{
    const std::string sampler = dir->file("sampler.pdf");
    shell(std::string(FOLIO_MAKE_FIXTURE) + " --kind text-sampler " + shellQuote(sampler));
    viewer = std::make_unique<ViewerDriver>();
    ASSERT_TRUE(viewer->Start());
    ASSERT_TRUE(viewer->Open(sampler));
    ASSERT_TRUE(waitUntil([&] { return viewer->Panel3Text() == "1 / 6"; }, 20s)) << viewer->Panel3Text();
    const struct {
        const char* args;
        int status;
        std::string output;
    } cases[] = {
        {"text 3", 0, "Left column one\nLeft column two\nLeft column three\n\nRight column one\nRight column two\nRight column three\n"},
        {"text 2", 0, "日本語の文書を検索する\n"},
        {"text 5", 0, ""},
        {"text 7", 1, "folio-remote: page 7 is outside the document (pages 1 to 6)\n"},
        {"text x", 2, "folio-remote: not a page number: x\n"},
        {"text", 2, "folio-remote: text needs an argument\n"},
        {"find zebrafish", 0, "6\n"},
        {"find ZEBRAFISH --case", 1, "folio-remote: ZEBRAFISH is nowhere in the document\n"},
        {"find 'column two'", 0, "3\n"},
        {"find 'column two'", 0, "3\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = Remote(c.args);
        EXPECT_EQ(o.status, c.status) << c.args;
        EXPECT_EQ(o.output, c.output) << c.args;
    }
}

TEST_F(RemoteControl, ControlCharactersInFileNamesAreShownEscaped)
{
    const std::string name = "x\x1b[31mRED\n9 9\t100%\tfake\\.pdf";
    const std::string path = dir->file(name);
    folio::fixtures::writeFixture(path, {.pages = 2, .title = "Two"});
    com::OleInitialize(nullptr);
    folio::RegisterFolioInterfaces();
    com::bus::UseSessionBus();
    folio::server::test::XHost x;
    const std::uint32_t host = x.createWindow(QSize(300, 400));
    {
        forms::TComponent owner(nullptr);
        auto* view = new folio::TFolioAVDoc(&owner);
        com::BStr file(com::FromUtf8(path));
        view->OpenInWindowEx(file.Get(), static_cast<com::LONG>(host), 0, 0, 0, 0, 1, 100, -1, -1);

        const std::string shown = dir->path() + "/x\\033[31mRED\\n9 9\\t100%\\tfake\\\\.pdf";
        Outcome o = Remote("list");
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.output.starts_with("1\t1/2\t")) << o.output;
        EXPECT_TRUE(o.output.ends_with("%\t" + shown + "\n")) << o.output;
        EXPECT_EQ(std::count(o.output.begin(), o.output.end(), '\n'), 1) << o.output;
        o = Remote("goto 2 --file " + shellQuote(dir->file("\x1b]0;title\x07.pdf")));
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.output, "folio-remote: no open document is the file " + dir->path() + "/\\033]0;title\\a.pdf\n");
        EXPECT_EQ(Remote("goto 2 --file " + shellQuote(path)).status, 0);
        view->Close(-1);
    }
    com::OleUninitialize();
}

TEST_F(RemoteControl, WithSeveralDocumentsOpenItNeedsToBeToldWhich)
{
    StartViewerWith(ten);
    // A second client of the server, with a window of its own.
    com::OleInitialize(nullptr);
    folio::RegisterFolioInterfaces();
    com::bus::UseSessionBus();
    folio::server::test::XHost x;
    const std::uint32_t host = x.createWindow(QSize(300, 400));
    {
        forms::TComponent owner(nullptr);
        auto* other = new folio::TFolioAVDoc(&owner);
        // A relative path, as a program that works in its documents' folder gives it: the runtime
        // sends it whole, since the server's folder is not the caller's.
        const std::string here = std::filesystem::current_path();
        std::filesystem::current_path(dir->path());
        com::BStr three(u"three.pdf");
        other->OpenInWindowEx(three.Get(), static_cast<com::LONG>(host), 0, 0, 0, 0, 1, 100, -1, -1);
        std::filesystem::current_path(here);
        auto* document = new folio::TFolioPDDoc(&owner);
        document->ConnectTo(forms::IntfCast<folio::CFolioPDDoc>(other->GetPDDoc().Get()).Get());
        EXPECT_EQ(com::ToUtf8(com::BStr(document->GetFileName()).Str()), dir->file("three.pdf"));

        Outcome o = Remote("goto 2");
        EXPECT_EQ(o.status, 4);
        EXPECT_EQ(o.output, "folio-remote: 2 documents are open; say which one with --file PATH or --view N "
                            "(folio-remote list numbers them)\n");
        o = Remote("list");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(std::count(o.output.begin(), o.output.end(), '\n'), 2) << o.output;
        EXPECT_EQ(Remote("goto 3 --file three.pdf", dir->path()).status, 0);
        EXPECT_EQ(Remote("goto 2 --file ten.pdf", dir->path()).status, 0);
        EXPECT_TRUE(viewer->ShowsPage(2));
        o = Remote("list");
        EXPECT_NE(o.output.find("3/3\t"), std::string::npos) << o.output;

        // Views by the numbers that list gives them, also where two views show one file.
        com::BStr tenAgain(com::FromUtf8(ten));
        auto* third = new folio::TFolioAVDoc(&owner);
        third->OpenInWindowEx(tenAgain.Get(), static_cast<com::LONG>(x.createWindow(QSize(300, 400))), 0, 0, 0, 0, 1,
                              100, -1, -1);
        o = Remote("goto 1 --file ten.pdf", dir->path());
        EXPECT_EQ(o.status, 4);
        EXPECT_EQ(o.output, "folio-remote: 2 views show the file; say which one with --view N (folio-remote list "
                            "numbers them)\n");
        std::smatch line;
        o = Remote("list");
        ASSERT_TRUE(std::regex_search(o.output, line, std::regex("(^|\n)([0-9])\t2/10\t"))) << o.output;
        const std::string viewers = line[2];
        EXPECT_EQ(Remote("goto 5 --view " + viewers).status, 0);
        EXPECT_TRUE(viewer->ShowsPage(5));
        EXPECT_NE(Remote("list").output.find(viewers + "\t5/10\t"), std::string::npos);
        const struct {
            const char* args;
            int status;
            const char* says;
        } wrong[] = {
            {"goto 2 --view 4", 3, "folio-remote: there is no view 4: 3 are open (folio-remote list numbers them)\n"},
            {"goto 2 --view 0", 2, "folio-remote: not a view number: 0 (folio-remote list numbers the views from 1)\n"},
            {"goto 2 --view", 2, "folio-remote: --view needs an argument\n"},
            {"goto 2 --view 1 --file ten.pdf", 2, "folio-remote: give --file or --view, not both\n"},
        };
        for (const auto& w : wrong) {
            o = Remote(w.args, dir->path());
            EXPECT_EQ(o.status, w.status) << w.args;
            EXPECT_EQ(o.output, w.says) << w.args;
        }
        EXPECT_TRUE(viewer->ShowsPage(5));
        third->Close(-1);
        other->Close(-1);
    }
    com::OleUninitialize();
}

}  // namespace

TEST_F(RemoteControl, ListsTheOutlineAndDrawsAPageIntoAPngFile)
{
    const std::string nav = dir->file("navigation.pdf");
    folio::fixtures::writeNavigationPdf(nav);
    viewer = std::make_unique<ViewerDriver>();
    ASSERT_TRUE(viewer->Start());
    ASSERT_TRUE(viewer->Open(nav));
    ASSERT_TRUE(waitUntil([&] { return viewer->Panel3Text() == "1 / 6"; }, 20s)) << viewer->Panel3Text();

    Outcome o = Remote("outline");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output,
              "1\t1\tPart One\n2\t2\tChapter 1\n3\t3\tSection 1.1\n2\t5\tChapter 2\n1\t6\tPart Two\n2\t-\tElsewhere\n");

    // A relative output path is the caller's folder's; the page counts from 1, as goto's does.
    o = Remote("render 6 --width 140 -o thumb.png", dir->path());
    EXPECT_EQ(o.status, 0) << o.output;
    std::string png = shell("head -c 24 " + shellQuote(dir->file("thumb.png")) + " | od -An -tx1 | tr -d ' \\n'");
    // The PNG signature, then the header's width (140) and height (100: the turned page is 700 x 500).
    EXPECT_EQ(png, "89504e470d0a1a0a0000000d494844520000008c00000064");

    const struct {
        const char* args;
        int status;
        const char* says;
    } refused[] = {
        {"render 7 --width 100 -o x.png", 1, "page 7 is outside the document (pages 1 to 6)"},
        {"render 1 --width 0 -o x.png", 2, "not a width: 0"},
        {"render 1 -o x.png", 2, "--width needs an argument"},
        {"render 1 --width 100", 2, "-o needs an argument"},
        {"render 1 --width 100 -o missing/x.png", 1, "Cannot write the picture"},
    };
    for (const auto& r : refused) {
        o = Remote(r.args, dir->path());
        EXPECT_EQ(o.status, r.status) << r.args << ": " << o.output;
        EXPECT_NE(o.output.find(r.says), std::string::npos) << r.args << ": " << o.output;
    }
}

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program at `path` that writes its arguments to `log`, one a line, and then `output`.
void WriteScript(const std::string& path, const std::string& log, const std::string& output)
{
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + shellQuote(log) + "\ncat <<'END'\n" + output
                               + "END\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

// Forward and inverse search the way an editor drives them, with a stand-in for SyncTeX that says
// what a real one would (the real one is tested in SyncTeX.*, where TeX Live is installed).
TEST_F(RemoteControl, ForwardSearchShowsAndMarksThePlaceAndInverseSearchRunsTheEditorWithoutAShell)
{
    const std::string nav = dir->file("navigation.pdf");
    folio::fixtures::writeNavigationPdf(nav);
    viewer = std::make_unique<ViewerDriver>();
    ASSERT_TRUE(viewer->Start());
    ASSERT_TRUE(viewer->Open(nav));
    ASSERT_TRUE(waitUntil([&] { return viewer->Panel3Text() == "1 / 6"; }, 20s)) << viewer->Panel3Text();

    // goto with a place: the page (the ring that marks the place is the view's, tested there).
    Outcome o = Remote("goto 3 --at 100,400");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_TRUE(viewer->ShowsPage(3));
    EXPECT_EQ(Remote("goto 3 --at 100").status, 2);
    EXPECT_EQ(Remote("goto 9 --at 1,1").status, 1);

    // synctex: asks "synctex view" for the line, shows its box on its page.
    const std::string log = dir->file("synctex.log");
    const std::string synctex = dir->file("fake synctex");
    WriteScript(synctex, log,
                "This is SyncTeX command line utility\nSyncTeX result begin\nOutput:" + nav +
                    "\nPage:5\nx:120.5\ny:300.25\nh:100\nv:310\nW:200\nH:12\nbefore:\noffset:0\nmiddle:\nafter:\nSyncTeX result end\n");
    o = Remote("synctex --tex paper.tex --line 42", dir->path(), "C.UTF-8");
    EXPECT_EQ(o.status, 3) << "without FOLIO_SYNCTEX there is no SyncTeX here: " << o.output;
    o.output = shell("cd " + shellQuote(dir->path()) + " && env LANG=C.UTF-8 FOLIO_SYNCTEX=" + shellQuote(synctex) + " " + FOLIO_REMOTE +
                         " synctex --tex paper.tex --line 42 2>&1",
                     &o.status);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(ReadAll(log), "view\n-i\n42:0:" + dir->file("paper.tex") + "\n-o\n" + nav + "\n");
    EXPECT_TRUE(viewer->ShowsPage(5));

    // inverse: each Ctrl+click runs "synctex edit" and then the editor's command, its words as
    // given and the source's name as one argument, whatever it holds.
    std::filesystem::remove(log);
    const std::string editorLog = dir->file("editor.log");
    const std::string source = dir->file("my paper; rm -rf $HOME.tex");
    WriteScript(synctex, log, "SyncTeX result begin\nOutput:" + nav + "\nInput:" + source + "\nLine:17\nColumn:-1\nOffset:0\nContext:\nSyncTeX result end\n");
    const std::string editor = dir->file("editor");
    WriteScript(editor, editorLog, "");
    ChildProcess inverse({FOLIO_REMOTE, "inverse", "--exec", editor + " --line=%{line} '%{input}'"},
                         {{"FOLIO_SYNCTEX", synctex}, {"LANG", "C.UTF-8"}});
    std::this_thread::sleep_for(500ms);
    const uint32_t view = viewer->ViewWindow();
    ViewerDriver::Xdotool("mousemove --window " + std::to_string(view) + " 200 150 keydown ctrl click 1 keyup ctrl");
    ASSERT_TRUE(waitUntil([&] { return !ReadAll(editorLog).empty(); }, 10s)) << ReadAll(log);
    EXPECT_EQ(ReadAll(editorLog), "--line=17\n" + source + "\n");
    const std::string asked = ReadAll(log);
    EXPECT_EQ(asked.rfind("edit\n-o\n5:", 0), 0u) << asked;
    EXPECT_NE(asked.find(":" + nav + "\n"), std::string::npos) << asked;
    EXPECT_TRUE(inverse.running());
    EXPECT_EQ(inverse.stop(), 0);
}

// The real SyncTeX, on a small document that the test builds: needs TeX Live's pdflatex and synctex.
TEST_F(RemoteControl, SyncTeXForwardToTheLinesPageAndInverseBackToTheLine)
{
    if (shell("command -v pdflatex >/dev/null && command -v synctex >/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "needs pdflatex and synctex (TeX Live) on the PATH, which this machine has not";
    const std::string tex = dir->file("paper.tex");
    std::ofstream(tex) << "\\documentclass{article}\n\\begin{document}\nThe first page.\n\\newpage\n"
                          "The second page, line five.\n\n\\newpage\nThe third page.\n\\end{document}\n";
    int status = 0;
    shell("cd " + shellQuote(dir->path()) + " && pdflatex -synctex=1 -interaction=nonstopmode paper.tex >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << "pdflatex failed";
    viewer = std::make_unique<ViewerDriver>();
    ASSERT_TRUE(viewer->Start());
    ASSERT_TRUE(viewer->Open(dir->file("paper.pdf")));
    ASSERT_TRUE(waitUntil([&] { return viewer->Panel3Text() == "1 / 3"; }, 20s)) << viewer->Panel3Text();

    Outcome o = Remote("synctex --tex paper.tex --line 5", dir->path());
    ASSERT_EQ(o.status, 0) << o.output;
    // The viewer's page text follows its own buttons only; the server's list tells the page on show.
    EXPECT_EQ(Remote("list").output.substr(0, 6), "1\t2/3\t") << Remote("list").output;

    // The line's box is a third of the way down the view, across its middle: Ctrl+click there.
    const std::string editorLog = dir->file("editor.log");
    const std::string editor = dir->file("editor");
    std::ofstream(editor) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + shellQuote(editorLog) + "\n";
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    ChildProcess inverse({FOLIO_REMOTE, "inverse", "--exec", editor + " %{input} %{line}"}, {{"LANG", "C.UTF-8"}});
    std::this_thread::sleep_for(500ms);
    const uint32_t view = viewer->ViewWindow();
    const auto area = viewer->Whole(view);
    ViewerDriver::Xdotool("mousemove --window " + std::to_string(view) + " " + std::to_string(area.width / 3) + " " +
                          std::to_string(area.height / 3 + 2) + " keydown ctrl click 1 keyup ctrl");
    ASSERT_TRUE(waitUntil([&] { return !ReadAll(editorLog).empty(); }, 10s));
    // SyncTeX names the source as pdflatex was given it (a relative name, or with ./ in it).
    const std::string opened = ReadAll(editorLog);
    EXPECT_NE(opened.find("paper.tex\n5\n"), std::string::npos) << opened;
    inverse.stop();
}
