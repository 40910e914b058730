// SPDX-License-Identifier: AGPL-3.0-or-later
// folio-remote: drives the documents that the running document server shows (a viewer's, or any
// other client's) from a shell, an editor or a script, through the same server components that the
// viewer uses. See folio-remote.1 for the commands and the exit codes.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "platform/com/Paths.h"
#include "platform/forms/ComObj.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace com;
using namespace folio;

// Exit codes, as the manual page lists them.
enum Exit : int {
    kDone = 0,
    kFailed = 1,       // the server refused or failed the request; its description says why
    kUsage = 2,        // the command line is wrong
    kNothing = 3,      // no server runs, no document is open, or none is the file asked for
    kAmbiguous = 4,    // several documents are open and the command did not say which (--file, --view)
};

// Every text the program writes for people, in English and in Japanese.
enum class Text {
    Usage,
    NoServer,
    NoDocument,
    NoSuchFile,
    NoSuchView,
    FileAndView,
    BadView,
    SeveralDocuments,
    SeveralShowFile,
    PageOutside,
    BadPage,
    BadZoom,
    ZoomRefused,
    PrintRefused,
    NotFound,
    SaveRefused,
    UnknownCommand,
    MissingArgument,
    UnknownOption,
    BadWidth,
    RenderRefused,
};

struct TextRow {
    Text id;
    const char* english;
    const char* japanese;
};

constexpr TextRow kTexts[] = {
    {Text::Usage,
     "usage: folio-remote list\n"
     "       folio-remote goto PAGE [--file PATH | --view N]\n"
     "       folio-remote zoom actual|fit-width|fit-page|PERCENT [--file PATH | --view N]\n"
     "       folio-remote print [--file PATH | --view N]\n"
     "       folio-remote outline [--file PATH | --view N]\n"
     "       folio-remote render PAGE --width WIDTH -o PNG [--file PATH | --view N]\n"
     "       folio-remote text PAGE [--file PATH | --view N]\n"
     "       folio-remote find TEXT [--case] [--whole-words] [--file PATH | --view N]\n"
     "       folio-remote save [--as PATH] [--file PATH | --view N]\n"
     "Drives the documents that the running Folio document server shows. Pages count from 1.\n"
     "Without --file or --view a command acts on the only open document; --view N acts on the\n"
     "view that list numbers N.\n",
     "使い方: folio-remote list\n"
     "        folio-remote goto ページ [--file パス | --view 番号]\n"
     "        folio-remote zoom actual|fit-width|fit-page|パーセント [--file パス | --view 番号]\n"
     "        folio-remote print [--file パス | --view 番号]\n"
     "        folio-remote outline [--file パス | --view 番号]\n"
     "        folio-remote render ページ --width 幅 -o PNG [--file パス | --view 番号]\n"
     "        folio-remote text ページ [--file パス | --view 番号]\n"
     "        folio-remote find テキスト [--case] [--whole-words] [--file パス | --view 番号]\n"
     "        folio-remote save [--as パス] [--file パス | --view 番号]\n"
     "実行中の Folio 文書サーバーが表示している文書を操作します。ページは 1 から数えます。\n"
     "--file も --view もなければ、開いているただ一つの文書に対して操作します。--view 番号は、\n"
     "list がその番号を付けたビューに対して操作します。\n"},
    {Text::NoServer, "no Folio document server is running", "Folio 文書サーバーが実行されていません"},
    {Text::NoDocument, "no document is open", "開いている文書がありません"},
    {Text::NoSuchFile, "no open document is the file %s", "ファイル %s を表示している文書はありません"},
    {Text::NoSuchView, "there is no view %s: %s are open (folio-remote list numbers them)",
     "ビュー %s はありません。開いているのは %s 個です (folio-remote list で番号を確かめられます)"},
    {Text::BadView, "not a view number: %s (folio-remote list numbers the views from 1)",
     "ビューの番号ではありません: %s (folio-remote list はビューに 1 から番号を付けます)"},
    {Text::FileAndView, "give --file or --view, not both", "--file と --view はどちらか一つだけ指定してください"},
    {Text::SeveralDocuments, "%s documents are open; say which one with --file PATH or --view N (folio-remote list "
                             "numbers them)",
     "%s 個の文書が開いています。--file パスか --view 番号でどれかを指定してください (folio-remote list で番号を確かめられます)"},
    {Text::SeveralShowFile, "%s views show the file; say which one with --view N (folio-remote list numbers them)",
     "%s 個のビューがこのファイルを表示しています。--view 番号でどれかを指定してください (folio-remote list で番号を確かめられます)"},
    {Text::PageOutside, "page %s is outside the document (pages 1 to %s)", "ページ %s は文書の範囲外です (1 - %s ページ)"},
    {Text::BadPage, "not a page number: %s", "ページ番号ではありません: %s"},
    {Text::BadZoom, "not a zoom: %s (actual, fit-width, fit-page or a percentage from 1 to 6400)",
     "ズームではありません: %s (actual、fit-width、fit-page または 1 から 6400 のパーセント)"},
    {Text::ZoomRefused, "the server did not take the zoom %s", "サーバーはズーム %s を受け付けませんでした"},
    {Text::PrintRefused, "the server did not print the document", "サーバーは文書を印刷しませんでした"},
    {Text::NotFound, "%s is nowhere in the document", "%s は文書のどこにもありません"},
    {Text::SaveRefused, "the server did not save the document", "サーバーは文書を保存しませんでした"},
    {Text::UnknownCommand, "unknown command: %s", "不明なコマンドです: %s"},
    {Text::MissingArgument, "%s needs an argument", "%s には引数が必要です"},
    {Text::UnknownOption, "unknown option: %s", "不明なオプションです: %s"},
    {Text::BadWidth, "not a width: %s (1 to 16384 pixels)", "幅ではありません: %s (1 から 16384 ピクセル)"},
    {Text::RenderRefused, "the server did not write the picture", "サーバーは画像を書き込みませんでした"},
};

// The caller's language for messages, as the C library chooses it.
std::string Language()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

bool Japanese()
{
    return Language().starts_with("ja");
}

// `text` as it may go to a terminal: control characters (C0, DEL and C1), bytes that are not UTF-8
// and the backslash itself as backslash escapes, as `ls -b` shows file names, so that a file name or
// an argument can neither send the terminal a command nor forge a line of the list.
std::string Printable(std::string_view text)
{
    std::string out;
    auto escape = [&out](unsigned char byte) {
        static constexpr char kNamed[] = {'a', 'b', 't', 'n', 'v', 'f', 'r'};
        out += '\\';
        if (byte >= 7 && byte <= 13) {
            out += kNamed[byte - 7];
        } else {
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, its continuation bytes, no overlong form,
        // no surrogate, nothing past U+10FFFF; C1 controls (U+0080 to U+009F) are escaped too.
        const std::size_t length = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3
                                   : byte >= 0xf0 && byte <= 0xf4                                   ? 4
                                                                                                    : 0;
        bool whole = length > 0 && i + length <= text.size();
        char32_t code = whole ? byte & (0xff >> (length + 1)) : 0;
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            whole = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        whole = whole && !(length == 3 && code < 0x800) && !(length == 4 && (code < 0x10000 || code > 0x10ffff)) &&
                !(code >= 0xd800 && code <= 0xdfff);
        if (!whole || code < 0xa0) {
            escape(byte);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// The text `id` in the caller's language, with `values` (what came from arguments, files or the
// server) filled in printable.
std::string Say(Text id, const std::vector<std::string>& values = {})
{
    std::string_view pattern;
    for (const auto& row : kTexts)
        if (row.id == id)
            pattern = Japanese() ? row.japanese : row.english;
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            out += next < values.size() ? Printable(values[next++]) : std::string();
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

struct Failure {
    int code;
    std::string message;
};

[[noreturn]] void Fail(int code, std::string message)
{
    throw Failure{code, std::move(message)};
}

// Two paths name the same file: the same file on disk, else the same text once made absolute.
bool SameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error))
        return true;
    return com::AbsolutePath(a) == com::AbsolutePath(b);
}

std::string Text8(const BStr& text)
{
    return ToUtf8(text.Str());
}

struct OutlineLine {
    int level = 1;
    int page = -1;
    std::string title;
};

// The server's outline (GetOutline's JSON text) as lines; what is not an entry is left out.
std::vector<OutlineLine> ParseOutline(const std::string& json)
{
    std::vector<OutlineLine> lines;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    for (const QJsonValue& value : document.array()) {
        const QJsonObject entry = value.toObject();
        lines.push_back({entry.value("level").toInt(1), entry.value("page").toInt(-1), entry.value("title").toString().toStdString()});
    }
    return lines;
}

// One document view of the server, with its document and page view.
struct View {
    forms::TComponent owner{nullptr};
    TFolioAVDoc* avdoc = new TFolioAVDoc(&owner);
    TFolioPDDoc* pddoc = new TFolioPDDoc(&owner);
    TFolioAVPageView* pageView = new TFolioAVPageView(&owner);
    std::string file;

    explicit View(const ComPtr<IDispatch>& view)
    {
        avdoc->ConnectTo(forms::IntfCast<CFolioAVDoc>(view.Get()).Get());
        pddoc->ConnectTo(forms::IntfCast<CFolioPDDoc>(avdoc->GetPDDoc().Get()).Get());
        pageView->ConnectTo(forms::IntfCast<CFolioAVPageView>(avdoc->GetAVPageView().Get()).Get());
        file = Text8(pddoc->GetFileName());
    }
};

class Remote {
public:
    Remote()
    {
        ComPtr<IUnknown> running;
        // Attaching starts nothing: a command for the documents on show needs a server that shows some.
        if (FAILED(GetActiveObject(CLASS_FolioApp, nullptr, running.ReleaseAndGetAddressOf())))
            Fail(kNothing, Say(Text::NoServer));
        app_->ConnectTo(forms::IntfCast<CFolioApp>(running.Get()).Get());
    }

    // Every view with a document open, in the server's order.
    std::vector<std::unique_ptr<View>> Views()
    {
        std::vector<std::unique_ptr<View>> views;
        const LONG count = app_->GetNumAVDocs();
        for (LONG i = 0; i < count; ++i)
            if (ComPtr<IDispatch> view = app_->GetAVDoc(i))
                views.push_back(std::make_unique<View>(view));
        return views;
    }

    // The view that a command acts on: the one that list numbers `number`, the one showing
    // `file`, or the only one.
    std::unique_ptr<View> Choose(const std::optional<std::string>& file, std::optional<long> number)
    {
        auto views = Views();
        if (views.empty())
            Fail(kNothing, Say(Text::NoDocument));
        if (number) {
            if (*number < 1 || *number > static_cast<long>(views.size()))
                Fail(kNothing, Say(Text::NoSuchView, {std::to_string(*number), std::to_string(views.size())}));
            return std::move(views[static_cast<std::size_t>(*number - 1)]);
        }
        std::vector<std::unique_ptr<View>> chosen;
        for (auto& view : views)
            if (!file || SameFile(view->file, *file))
                chosen.push_back(std::move(view));
        if (chosen.empty())
            Fail(kNothing, Say(Text::NoSuchFile, {*file}));
        if (chosen.size() > 1)
            Fail(kAmbiguous, Say(file ? Text::SeveralShowFile : Text::SeveralDocuments, {std::to_string(chosen.size())}));
        return std::move(chosen.front());
    }

private:
    forms::TComponent owner_{nullptr};
    TFolioApp* app_ = new TFolioApp(&owner_);
};

// Which view a command acts on, as its command line said.
struct Which {
    std::optional<std::string> file;
    std::optional<long> view;
};

int List(Remote& remote)
{
    int number = 0;
    for (const auto& view : remote.Views()) {
        std::printf("%d\t%d/%d\t%d%%\t%s\n", ++number, static_cast<int>(view->pageView->GetPageNum()) + 1,
                    static_cast<int>(view->pddoc->GetNumPages()), static_cast<int>(view->pageView->GetZoom()),
                    Printable(view->file).c_str());
    }
    return kDone;
}

// A decimal number written with digits alone (no sign, no blank, no other base), within [low, high].
std::optional<long> Number(const std::string& text, long low, long high)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

int GoTo(Remote& remote, const std::string& page, const Which& which)
{
    const auto wanted = Number(page, 0, LONG_MAX);
    if (!wanted)
        Fail(kUsage, Say(Text::BadPage, {page}));
    auto view = remote.Choose(which.file, which.view);
    const LONG count = view->pddoc->GetNumPages();
    if (*wanted < 1 || *wanted > count)
        Fail(kFailed, Say(Text::PageOutside, {page, std::to_string(count)}));
    if (view->pageView->GoTo_(static_cast<LONG>(*wanted - 1)) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::PageOutside, {page, std::to_string(count)}));
    return kDone;
}

int Zoom(Remote& remote, const std::string& zoom, const Which& which)
{
    SHORT type = 0, scale = 100;
    if (zoom == "fit-page") {
        type = static_cast<SHORT>(ZoomType::FitPage);
    } else if (zoom == "fit-width") {
        type = static_cast<SHORT>(ZoomType::FitWidth);
    } else if (zoom != "actual") {
        std::string digits = zoom.ends_with('%') ? zoom.substr(0, zoom.size() - 1) : zoom;
        const auto percent = Number(digits, 1, 6400);
        if (!percent)
            Fail(kUsage, Say(Text::BadZoom, {zoom}));
        scale = static_cast<SHORT>(*percent);
    }
    auto view = remote.Choose(which.file, which.view);
    if (view->pageView->ZoomTo(type, scale) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::ZoomRefused, {zoom}));
    return kDone;
}

int Print(Remote& remote, const Which& which)
{
    auto view = remote.Choose(which.file, which.view);
    const LONG count = view->pddoc->GetNumPages();
    if (view->avdoc->PrintPagesSilentEx(0, count - 1, 3, 1, 0, 0, 0, 0, kPrintAllPages) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::PrintRefused));
    return kDone;
}

// The text of a page on standard output, a line of the page a line of output, each line printable
// (Printable): a document's text may hold any character, terminal commands among them.
int PageText(Remote& remote, const std::string& page, const Which& which)
{
    const auto wanted = Number(page, 0, LONG_MAX);
    if (!wanted)
        Fail(kUsage, Say(Text::BadPage, {page}));
    auto view = remote.Choose(which.file, which.view);
    const LONG count = view->pddoc->GetNumPages();
    if (*wanted < 1 || *wanted > count)
        Fail(kFailed, Say(Text::PageOutside, {page, std::to_string(count)}));
    const ComPtr<IDispatch> made = view->pddoc->CreateTextSelect(static_cast<LONG>(*wanted - 1), nullptr);
    const ComPtr<CFolioTextSelect> select = forms::IntfCast<CFolioTextSelect>(made.Get());
    BStr text;
    forms::CheckCall(select->GetText(text.ReleaseAndGetAddressOf()));
    const std::string whole = Text8(text);
    std::string out;
    std::size_t from = 0;
    while (from <= whole.size()) {
        const std::size_t end = std::min(whole.find('\n', from), whole.size());
        out += Printable(std::string_view(whole).substr(from, end - from));
        out += '\n';
        from = end + 1;
    }
    std::fputs(whole.empty() ? "" : out.c_str(), stdout);
    return kDone;
}

// The outline, one entry a line: its level (1 at the top), a tab, the page counted from 1 (or -
// for an entry that leads outside the document), a tab, and its title, printable.
int Outline(Remote& remote, const Which& which)
{
    auto view = remote.Choose(which.file, which.view);
    const std::string json = Text8(view->pddoc->GetOutline());
    for (const auto& entry : ParseOutline(json)) {
        const std::string page = entry.page >= 0 ? std::to_string(entry.page + 1) : "-";
        std::printf("%d\t%s\t%s\n", entry.level, page.c_str(), Printable(entry.title).c_str());
    }
    return kDone;
}

int Render(Remote& remote, const std::string& page, const std::string& width, const std::string& output,
           const Which& which)
{
    const auto wanted = Number(page, 0, LONG_MAX);
    if (!wanted)
        Fail(kUsage, Say(Text::BadPage, {page}));
    const auto pixels = Number(width, 1, 16384);
    if (!pixels)
        Fail(kUsage, Say(Text::BadWidth, {width}));
    auto view = remote.Choose(which.file, which.view);
    const LONG count = view->pddoc->GetNumPages();
    if (*wanted < 1 || *wanted > count)
        Fail(kFailed, Say(Text::PageOutside, {page, std::to_string(count)}));
    const BStr path(FromUtf8(com::AbsolutePath(output)));
    if (view->pddoc->RenderPageToPNG(static_cast<LONG>(*wanted - 1), static_cast<LONG>(*pixels), path.Get()) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::RenderRefused));
    return kDone;
}

// Finds the text after the selection, once round the document, selects and shows it in the view,
// and writes the page it is on (counted from 1).
int Find(Remote& remote, const std::string& text, bool matchCase, bool wholeWords, const Which& which)
{
    auto view = remote.Choose(which.file, which.view);
    const BStr wanted(FromUtf8(text));
    if (view->avdoc->FindText(wanted.Get(), matchCase ? 1 : 0, wholeWords ? 1 : 0, 0) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::NotFound, {text}));
    std::printf("%d\n", static_cast<int>(view->pageView->GetPageNum()) + 1);
    return kDone;
}

// Saves the document on show (with what was changed in it) over its own file, or as `as`: the
// document is then that file.
int Save(Remote& remote, const std::optional<std::string>& as, const Which& which)
{
    auto view = remote.Choose(which.file, which.view);
    const com::BStr path(com::FromUtf8(as.value_or(std::string())));
    if (view->pddoc->Save(0, path.Get()) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::SaveRefused));
    return kDone;
}

int Run(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    Which which;
    std::optional<std::string> width, output;
    bool matchCase = false, wholeWords = false;
    std::optional<std::string> as;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            std::fputs(Say(Text::Usage).c_str(), stdout);
            return kDone;
        }
        if (a == "--file" || a.starts_with("--file=")) {
            if (a == "--file" && i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {"--file"}));
            which.file = com::AbsolutePath(a == "--file" ? args[++i] : a.substr(7));
        } else if (a == "--view" || a.starts_with("--view=")) {
            if (a == "--view" && i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {"--view"}));
            const std::string number = a == "--view" ? args[++i] : a.substr(7);
            which.view = Number(number, 1, 1000000);
            if (!which.view)
                Fail(kUsage, Say(Text::BadView, {number}));
        } else if (a == "--width" || a == "-o" || a == "--output") {
            if (i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {a}));
            (a == "--width" ? width : output) = args[++i];
        } else if (a == "--case") {
            matchCase = true;
        } else if (a == "--whole-words") {
            wholeWords = true;
        } else if (a == "--as" || a.starts_with("--as=")) {
            if (a == "--as" && i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {"--as"}));
            as = com::AbsolutePath(a == "--as" ? args[++i] : a.substr(5));
        } else if (a.starts_with("--") || (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])))) {
            Fail(kUsage, Say(Text::UnknownOption, {a}));
        } else {
            words.push_back(a);
        }
    }
    if (which.file && which.view)
        Fail(kUsage, Say(Text::FileAndView));
    if (words.empty())
        Fail(kUsage, Say(Text::Usage));
    const std::string& command = words[0];
    const std::size_t wantArgs =
        command == "goto" || command == "zoom" || command == "render" || command == "text" || command == "find" ? 2 : 1;
    if (command != "list" && command != "goto" && command != "zoom" && command != "print" && command != "outline"
        && command != "render" && command != "text" && command != "find" && command != "save")
        Fail(kUsage, Say(Text::UnknownCommand, {command}));
    if (as && command != "save")
        Fail(kUsage, Say(Text::UnknownOption, {"--as"}));
    if (words.size() < wantArgs)
        Fail(kUsage, Say(Text::MissingArgument, {command}));
    if (words.size() > wantArgs)
        Fail(kUsage, Say(Text::UnknownCommand, {words[wantArgs]}));
    if (command == "render" && !width)
        Fail(kUsage, Say(Text::MissingArgument, {"--width"}));
    if (command == "render" && !output)
        Fail(kUsage, Say(Text::MissingArgument, {"-o"}));

    Remote remote;
    if (command == "list")
        return List(remote);
    if (command == "goto")
        return GoTo(remote, words[1], which);
    if (command == "zoom")
        return Zoom(remote, words[1], which);
    if (command == "outline")
        return Outline(remote, which);
    if (command == "render")
        return Render(remote, words[1], *width, *output, which);
    if (command == "text")
        return PageText(remote, words[1], which);
    if (command == "find")
        return Find(remote, words[1], matchCase, wholeWords, which);
    if (command == "save")
        return Save(remote, as, which);
    return Print(remote, which);
}

}  // namespace

int main(int argc, char** argv)
{
    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    // The server's own descriptions of failures come in the caller's language too.
    bus::SetClientLanguage(Language());
    int code;
    try {
        code = Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& f) {
        std::fprintf(stderr, "folio-remote: %s\n", f.message.c_str());
        code = f.code;
    } catch (const forms::Exception& e) {
        // The server's own description of what failed.
        std::fprintf(stderr, "folio-remote: %s\n", Printable(e.what()).c_str());
        code = kFailed;
    }
    OleUninitialize();
    return code;
}
