// SPDX-License-Identifier: AGPL-3.0-or-later
// folio-remote: drives the documents that the running document server shows (a viewer's, or any
// other client's) from a shell, an editor or a script, through the same server components that the
// viewer uses. See folio-remote.1 for the commands and the exit codes.
#include <algorithm>
#include <cctype>
#include <map>
#include <csignal>
#include <cmath>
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

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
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
    // Also the answer for --help and for an inverse search that ends because its view closed or a
    // signal came. The numbers are what calling scripts test, so a changed value changes the
    // program's interface.
    kDone = 0,
    kFailed = 1,       // the server refused or failed the request; its description says why
    kUsage = 2,        // the command line is wrong
    kNothing = 3,      // no server runs, no document is open, or none is the file asked for
    kAmbiguous = 4,    // several documents are open and the command did not say which (--file, --view)
};

// Every text the program writes for people, in English and in Japanese.
enum class Text {
    // Each id needs a row in kTexts. Say looks the row up by id, and an id without a row gives an
    // empty message, not an error.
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
    BadMode,
    PrintRefused,
    NotFound,
    SaveRefused,
    UnknownCommand,
    MissingArgument,
    UnknownOption,
    BadWidth,
    RenderRefused,
    BadPlace,
    NoSyncTeX,
    SyncTeXFound,
    SyncTeXNothing,
    BadExec,
    InverseListening,
    InverseNoSource,
    InverseRunFailed,
    NotOnBus,
};

// One message in both languages. Each %s takes the next value by position, so the two patterns of
// a row must take their values in the same order; there is no way to number them.
struct TextRow {
    Text id;
    const char* english;
    const char* japanese;
};

// The rows need not stand in the order of the enumeration, because Say compares ids and never
// indexes this table. Only the pair %s is a placeholder: the %{input} and %{line} in the usage
// text pass through Say unchanged.
constexpr TextRow kTexts[] = {
    {Text::Usage,
     "usage: folio-remote list\n"
     "       folio-remote goto PAGE [--file PATH | --view N]\n"
     "       folio-remote zoom actual|fit-width|fit-page|PERCENT [--file PATH | --view N]\n"
     "       folio-remote mode single|continuous [--file PATH | --view N]\n"
     "       folio-remote print [--file PATH | --view N]\n"
     "       folio-remote outline [--file PATH | --view N]\n"
     "       folio-remote render PAGE --width WIDTH -o PNG [--file PATH | --view N]\n"
     "       folio-remote text PAGE [--file PATH | --view N]\n"
     "       folio-remote find TEXT [--case] [--whole-words] [--file PATH | --view N]\n"
     "       folio-remote save [--as PATH] [--file PATH | --view N]\n"
     "       folio-remote goto PAGE --at X,Y [--file PATH | --view N]\n"
     "       folio-remote synctex --tex FILE.tex --line LINE [--file PATH | --view N]\n"
     "       folio-remote inverse --exec 'COMMAND %{input} %{line}' [--file PATH | --view N]\n"
     "Drives the documents that the running Folio document server shows. Pages count from 1.\n"
     "Without --file or --view a command acts on the only open document; --view N acts on the\n"
     "view that list numbers N.\n",
     "使い方: folio-remote list\n"
     "        folio-remote goto ページ [--file パス | --view 番号]\n"
     "        folio-remote zoom actual|fit-width|fit-page|パーセント [--file パス | --view 番号]\n"
     "        folio-remote mode single|continuous [--file パス | --view 番号]\n"
     "        folio-remote print [--file パス | --view 番号]\n"
     "        folio-remote outline [--file パス | --view 番号]\n"
     "        folio-remote render ページ --width 幅 -o PNG [--file パス | --view 番号]\n"
     "        folio-remote text ページ [--file パス | --view 番号]\n"
     "        folio-remote find テキスト [--case] [--whole-words] [--file パス | --view 番号]\n"
     "        folio-remote save [--as パス] [--file パス | --view 番号]\n"
     "        folio-remote goto ページ --at X,Y [--file パス | --view 番号]\n"
     "        folio-remote synctex --tex ファイル.tex --line 行 [--file パス | --view 番号]\n"
     "        folio-remote inverse --exec 'コマンド %{input} %{line}' [--file パス | --view 番号]\n"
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
    {Text::SeveralDocuments,
     "%s documents are open; say which one with --file PATH or --view N (folio-remote list "
     "numbers them)",
     "%s 個の文書が開いています。--file パスか --view 番号でどれかを指定してください (folio-remote list "
     "で番号を確かめられます)"},
    {Text::SeveralShowFile, "%s views show the file; say which one with --view N (folio-remote list numbers them)",
     "%s 個のビューがこのファイルを表示しています。--view 番号でどれかを指定してください (folio-remote list "
     "で番号を確かめられます)"},
    {Text::PageOutside, "page %s is outside the document (pages 1 to %s)",
     "ページ %s は文書の範囲外です (1 - %s ページ)"},
    {Text::BadPage, "not a page number: %s", "ページ番号ではありません: %s"},
    {Text::BadZoom, "not a zoom: %s (actual, fit-width, fit-page or a percentage from 1 to 6400)",
     "ズームではありません: %s (actual、fit-width、fit-page または 1 から 6400 のパーセント)"},
    {Text::ZoomRefused, "the server did not take the zoom %s", "サーバーはズーム %s を受け付けませんでした"},
    {Text::BadMode, "not a view mode: %s (single or continuous)",
     "表示モードではありません: %s (single または continuous)"},
    {Text::PrintRefused, "the server did not print the document", "サーバーは文書を印刷しませんでした"},
    {Text::NotFound, "%s is nowhere in the document", "%s は文書のどこにもありません"},
    {Text::SaveRefused, "the server did not save the document", "サーバーは文書を保存しませんでした"},
    {Text::UnknownCommand, "unknown command: %s", "不明なコマンドです: %s"},
    {Text::MissingArgument, "%s needs an argument", "%s には引数が必要です"},
    {Text::UnknownOption, "unknown option: %s", "不明なオプションです: %s"},
    {Text::BadWidth, "not a width: %s (1 to 16384 pixels)", "幅ではありません: %s (1 から 16384 ピクセル)"},
    {Text::RenderRefused, "the server did not write the picture", "サーバーは画像を書き込みませんでした"},
    {Text::BadPlace, "not a place on a page: %s (X,Y in points from the page's top left corner)",
     "ページ上の位置ではありません: %s (ページの左上からのポイントで X,Y)"},
    {Text::NoSyncTeX, "cannot run %s: SyncTeX (from TeX Live) is not installed",
     "%s を実行できません。SyncTeX (TeX Live に含まれます) がインストールされていません"},
    {Text::SyncTeXFound, "%s: page %s, %s,%s", "%s: ページ %s、%s,%s"},
    {Text::SyncTeXNothing, "SyncTeX knows no place for line %s of %s in this document",
     "SyncTeX はこの文書に %s のファイル %s に対応する位置を知りません"},
    {Text::BadExec, "not a command to run: %s", "実行するコマンドではありません: %s"},
    {Text::InverseListening, "waiting for Ctrl+click in the view of %s (Ctrl+C ends)",
     "%s のビューでの Ctrl+クリックを待っています (Ctrl+C で終了)"},
    {Text::InverseNoSource, "SyncTeX knows no source for page %s at %s,%s",
     "SyncTeX はページ %s の %s,%s に対応するソースを知りません"},
    {Text::InverseRunFailed, "cannot run %s", "%s を実行できません"},
    {Text::NotOnBus, "the view cannot be listened to", "ビューの通知を受け取れません"},
};

// The caller's language for messages, as the C library chooses it.
std::string Language()
{
    // The first variable that is set and not empty decides, so LC_ALL=ja_JP.UTF-8 wins over
    // LANG=en_US.UTF-8, while an empty LC_ALL counts as unset and the search goes on.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    // An empty name makes Japanese() false, so messages come in English; main hands the same empty
    // name to the bus as the client's language.
    return {};
}

// Looks at the environment anew on every call. Only the start of the name counts, so both ja and
// ja_JP.UTF-8 choose Japanese, and any other language falls back to English.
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
    // Writes one byte as an escape: the codes 7 to 13 by their letter, the rest as three octal
    // digits. The byte 0x1b (ESC) is 27, which gives the digits 0, 3 and 3 and so comes out as
    // \033.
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
        // Doubling the backslash keeps the output unambiguous: a name that really holds the four
        // characters \033 appears as \\033 and cannot be mistaken for an escaped ESC.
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
        // Checks that the sequence fits in the text before any continuation byte is read, so one
        // cut short at the end is escaped and not read past.
        bool whole = length > 0 && i + length <= text.size();
        // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
        // 0x07 for four. For U+3042 (e3 81 82) the lead byte gives 3, the next byte makes it 0xc1
        // and the last 0x3042.
        char32_t code = whole ? byte & (0xff >> (length + 1)) : 0;
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            whole = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        // Two-byte overlong forms need no test here, since the lead bytes 0xc0 and 0xc1 already
        // got length 0 above. What remains is overlong forms of three and four bytes, values past
        // the end of Unicode, and surrogates.
        whole = whole && !(length == 3 && code < 0x800) && !(length == 4 && (code < 0x10000 || code > 0x10ffff)) &&
                !(code >= 0xd800 && code <= 0xdfff);
        // Escapes just one byte and resumes at the next, so a valid character after a broken one
        // survives. A C1 control takes two rounds: for c2 9b the first writes \302, then 9b stands
        // alone as an invalid lead byte and becomes \233.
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
    // Index of the next unused value. A placeholder without a value becomes nothing, and surplus
    // values are ignored.
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            // Only the pattern is scanned, never the text filled in, so a file name that contains
            // %s does not use up a value. Values are made printable here, which is why callers
            // pass them raw.
            out += next < values.size() ? Printable(values[next++]) : std::string();
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// What Fail throws and main catches: the exit code and a message that is already in the caller's
// language and already printable. It is no std::exception, so a handler for those would not see
// it.
struct Failure {
    int code;
    std::string message;
};

// Throws instead of calling exit, so the stack unwinds and the views and the Remote are destroyed
// before main calls OleUninitialize. Being noreturn, it lets callers dereference an optional right
// after the check that failed it.
[[noreturn]] void Fail(int code, std::string message)
{
    throw Failure{code, std::move(message)};
}

// Two paths name the same file: the same file on disk, else the same text once made absolute.
bool SameFile(const std::string& a, const std::string& b)
{
    // With an error code, equivalent answers false for a path that does not exist instead of
    // throwing. The comparison of texts then still matches a document whose file has been deleted
    // or renamed since it was opened. Links to one file count as the same file.
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error))
        return true;
    return com::AbsolutePath(a) == com::AbsolutePath(b);
}

// The server's strings as UTF-8, the encoding that Printable, the paths and the program's output
// work in.
std::string Text8(const BStr& text)
{
    return ToUtf8(text.Str());
}

// The defaults equal those that ParseOutline gives for absent fields: the top level, and a page of
// -1 for an entry without a target. Pages count from 0 here; Outline adds 1 when it prints.
struct OutlineLine {
    int level = 1;
    int page = -1;
    std::string title;
};

// The server's outline (GetOutline's JSON text) as lines; what is not an entry is left out.
std::vector<OutlineLine> ParseOutline(const std::string& json)
{
    std::vector<OutlineLine> lines;
    // Text that is not valid JSON gives a null document, whose array is empty, so the result is no
    // lines and no error. The same holds for JSON whose top level is not an array.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    for (const QJsonValue& value : document.array()) {
        const QJsonObject entry = value.toObject();
        // The arguments of toInt are what an absent or non-numeric field becomes, so an entry
        // without a page is kept with -1 and shown with a dash.
        lines.push_back({entry.value("level").toInt(1), entry.value("page").toInt(-1), entry.value("title").toString().toStdString()});
    }
    return lines;
}

// One document view of the server, with its document and page view.
struct View {
    // Has to stay the first member: the initialisers of the three components below take its
    // address, and members are initialised in the order of their declaration. Nothing in this
    // program deletes the components by hand.
    forms::TComponent owner{nullptr};
    TFolioAVDoc* avdoc = new TFolioAVDoc(&owner);
    TFolioPDDoc* pddoc = new TFolioPDDoc(&owner);
    TFolioAVPageView* pageView = new TFolioAVPageView(&owner);
    std::string file;

    explicit View(const ComPtr<IDispatch>& view)
    {
        // The order matters: the document and the page view are both asked of avdoc, so it must be
        // connected first, and the file name can only be read once pddoc is connected. The name is
        // read once, so `file` does not follow a later change.
        avdoc->ConnectTo(forms::IntfCast<CFolioAVDoc>(view.Get()).Get());
        pddoc->ConnectTo(forms::IntfCast<CFolioPDDoc>(avdoc->GetPDDoc().Get()).Get());
        pageView->ConnectTo(forms::IntfCast<CFolioAVPageView>(avdoc->GetAVPageView().Get()).Get());
        file = Text8(pddoc->GetFileName());
    }
};

// The connection to the running server and the way commands find their view. List and Choose both
// number views through Views(), which is what makes a number printed by one run usable as --view
// in the next, as long as the open documents stay the same.
class Remote {
public:
    Remote()
    {
        // If no server is registered, the constructor ends the command with kNothing, so a Remote
        // that exists is always connected.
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
        // An index for which the server gives no view is skipped, so view numbers are positions in
        // this vector plus 1 and may differ from the server's index. If index 0 gives nothing, the
        // view at index 1 is number 1.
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
        // Connects to every open view, even when a number is given, because the number refers to
        // this filtered list. The chosen view is moved out, and the others are released on return.
        auto views = Views();
        if (views.empty())
            Fail(kNothing, Say(Text::NoDocument));
        // A number goes before the file; Run has already refused a command line that gives both.
        // Number 1 is the element at index 0, and anything past the end is kNothing, as the
        // command line itself was well formed.
        if (number) {
            if (*number < 1 || *number > static_cast<long>(views.size()))
                Fail(kNothing, Say(Text::NoSuchView, {std::to_string(*number), std::to_string(views.size())}));
            return std::move(views[static_cast<std::size_t>(*number - 1)]);
        }
        std::vector<std::unique_ptr<View>> chosen;
        for (auto& view : views)
            if (!file || SameFile(view->file, *file))
                chosen.push_back(std::move(view));
        // Without a file every view passes the filter and `views` is not empty, so `chosen` can be
        // empty only when `file` is set. That makes the dereference in the message valid.
        if (chosen.empty())
            Fail(kNothing, Say(Text::NoSuchFile, {*file}));
        // Ambiguity is an error rather than a silent pick of the first view. The same file may be
        // on show in several views, so --file alone does not always settle it and the message then
        // points to --view.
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

// Prints one line a view with tabs between the fields: number, page/pages, zoom, file. Printable
// escapes tabs and newlines in the file name, so a script can split on them. The page view counts
// pages from 0, hence the 1 added. No open document gives no output and still kDone.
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
    // Nine digits at most keep the value at or below 999999999, so the multiplication below cannot
    // overflow even a 32-bit long. Leading zeros count as digits: 007 is 7, but ten characters are
    // refused whatever their value.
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

// Tells a malformed page from one that does not exist: "abc" is kUsage, while 0 or 12 in a
// document of 10 pages is kFailed.
int GoTo(Remote& remote, const std::string& page, const Which& which)
{
    // The low bound is 0 and not 1 so that page 0 gets through to the range check and is reported
    // as outside the document.
    const auto wanted = Number(page, 0, LONG_MAX);
    if (!wanted)
        Fail(kUsage, Say(Text::BadPage, {page}));
    auto view = remote.Choose(which.file, which.view);
    const LONG count = view->pddoc->GetNumPages();
    if (*wanted < 1 || *wanted > count)
        Fail(kFailed, Say(Text::PageOutside, {page, std::to_string(count)}));
    // The server counts pages from 0, so page 5 is sent as 4. A refusal by the server gets the
    // same message as a page out of range.
    if (view->pageView->GoTo_(static_cast<LONG>(*wanted - 1)) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::PageOutside, {page, std::to_string(count)}));
    return kDone;
}

// Turns the word into the pair that ZoomTo takes. "actual" is type 0 at scale 100, a percentage is
// type 0 at that scale, and the two fits set only the type. The word is checked before a view is
// looked for.
int Zoom(Remote& remote, const std::string& zoom, const Which& which)
{
    SHORT type = 0, scale = 100;
    if (zoom == "fit-page") {
        type = static_cast<SHORT>(ZoomType::FitPage);
    } else if (zoom == "fit-width") {
        type = static_cast<SHORT>(ZoomType::FitWidth);
    } else if (zoom != "actual") {
        // The percent sign is optional: "150%" and "150" both give 150. A lone "%" leaves an empty
        // string, which Number refuses. The upper limit of 6400 also keeps the value inside a
        // SHORT.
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

// An unknown name ends with kUsage before any view is looked for; a mode that the server refuses
// ends with kFailed and the same text.
int Mode(Remote& remote, const std::string& mode, const Which& which)
{
    // The names of the view modes that SetViewMode takes (Folio_Codes.h).
    ViewMode wanted = ViewMode::SinglePage;
    if (mode == "continuous")
        wanted = ViewMode::Continuous;
    else if (mode != "single")
        Fail(kUsage, Say(Text::BadMode, {mode}));
    auto view = remote.Choose(which.file, which.view);
    if (view->avdoc->SetViewMode(static_cast<LONG>(wanted)) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::BadMode, {mode}));
    return kDone;
}

int Print(Remote& remote, const Which& which)
{
    auto view = remote.Choose(which.file, which.view);
    const LONG count = view->pddoc->GetNumPages();
    // The first two arguments are the page range, counted from 0 with the last page included: a
    // document of 12 pages sends 0 and 11.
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
    // This call goes straight to the interface and not through a component, so its result code has
    // to be checked here.
    forms::CheckCall(select->GetText(text.ReleaseAndGetAddressOf()));
    const std::string whole = Text8(text);
    std::string out;
    std::size_t from = 0;
    // The condition is <= so that the piece after the last newline is written too. "a\nb" has size
    // 3: the first round writes a and moves to 2, the second finds no newline, writes b and moves
    // to 4, which ends the loop. A text that ends in a newline gives one more, empty line.
    while (from <= whole.size()) {
        const std::size_t end = std::min(whole.find('\n', from), whole.size());
        out += Printable(std::string_view(whole).substr(from, end - from));
        out += '\n';
        from = end + 1;
    }
    // For an empty page the loop still ran once and left a lone newline in `out`; testing `whole`
    // makes such a page print nothing at all.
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

// Checks the page's form and the width before it looks for a view, then the page's range against
// the document chosen.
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
    // The server writes the file, in another process with its own working directory, so a relative
    // path must be resolved here against the caller's.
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
    // Read after the search, because it is the search that moves the view: the number is the page
    // where the view now stands, plus 1.
    std::printf("%d\n", static_cast<int>(view->pageView->GetPageNum()) + 1);
    return kDone;
}

// Saves the document on show (with what was changed in it) over its own file, or as `as`: the
// document is then that file.
int Save(Remote& remote, const std::optional<std::string>& as, const Which& which)
{
    auto view = remote.Choose(which.file, which.view);
    // Run has already made the --as path absolute. Without --as the server gets an empty path,
    // which stands for the document's own file.
    const com::BStr path(com::FromUtf8(as.value_or(std::string())));
    if (view->pddoc->Save(0, path.Get()) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::SaveRefused));
    return kDone;
}

// "X,Y": two decimal numbers of points, a comma between them.
std::optional<std::pair<LONG, LONG>> Place(const std::string& text)
{
    // Splits at the first comma and leaves both halves to Number, so "72,100" is accepted while
    // "72.5,100", "72, 100", "-1,5" and "1,2,3" are not.
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    const auto x = Number(text.substr(0, comma), 0, 1000000), y = Number(text.substr(comma + 1), 0, 1000000);
    if (!x || !y)
        return std::nullopt;
    return std::pair {static_cast<LONG>(*x), static_cast<LONG>(*y)};
}

// Shows a forward search's target: a page, and a box on it (a point where the sides meet).
int ShowPlace(View& view, long page, LONG left, LONG top, LONG right, LONG bottom)
{
    // `page` counts from 1 here, and the range is checked before the cast to LONG, so callers may
    // pass any long. Both goto --at and the forward search end in this function.
    const LONG count = view.pddoc->GetNumPages();
    if (page < 1 || page > count)
        Fail(kFailed, Say(Text::PageOutside, {std::to_string(page), std::to_string(count)}));
    if (view.pageView->ShowPlace(static_cast<LONG>(page - 1), left, top, right, bottom) == VARIANT_FALSE)
        Fail(kFailed, Say(Text::PageOutside, {std::to_string(page), std::to_string(count)}));
    return kDone;
}

// Passes the point as both corners, which makes a box without width or height: "72,100" becomes
// 72, 100, 72, 100.
int GoToPlace(Remote& remote, const std::string& page, const std::string& at, const Which& which)
{
    const auto wanted = Number(page, 0, LONG_MAX);
    if (!wanted)
        Fail(kUsage, Say(Text::BadPage, {page}));
    const auto place = Place(at);
    if (!place)
        Fail(kUsage, Say(Text::BadPlace, {at}));
    auto view = remote.Choose(which.file, which.view);
    return ShowPlace(*view, *wanted, place->first, place->second, place->first, place->second);
}

// The program that SyncTeX's questions go to: synctex from the PATH, or FOLIO_SYNCTEX.
std::string SyncTeX()
{
    // A variable that is set but empty counts as unset. The name has no path by default, so
    // posix_spawnp looks for it along PATH.
    const char* set = std::getenv("FOLIO_SYNCTEX");
    return set && *set ? set : "synctex";
}

// Runs `argv` (no shell) and answers its standard output, or nothing when it cannot be started
// (`started` says which) or fails. Its standard error goes where ours does.
std::optional<std::string> Output(const std::vector<std::string>& argv, bool* started = nullptr)
{
    // Cleared first, so that every early return, the one for a failed pipe among them, reports
    // that nothing was started.
    if (started)
        *started = false;
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the program that is run; the copy that dup2 makes
    // on its standard output does not carry the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // The vector holds pointers into the strings of `argv`, which outlive the call, and must end
    // with a null pointer. The cast only satisfies the signature.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number and leaves errno alone, so the test below is against 0 and not for a
    // negative value.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }
    if (started)
        *started = true;
    std::string out;
    char buffer[4096];
    // Reads to the end before waiting. Waiting first could hang for good, since a program that
    // fills the pipe blocks until someone reads. The end arrives only when all write ends are
    // closed, which is why ours is closed straight after the spawn.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal counts as failed, like one with a nonzero status, and whatever
    // it wrote is dropped. Callers tell this from a failed start by `started`.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// The fields of SyncTeX's first result ("Page:3", "x:72.5", ...), by name.
std::map<std::string, std::string> SyncTeXResult(const std::string& output)
{
    std::map<std::string, std::string> fields;
    std::size_t begin = output.find("SyncTeX result begin");
    if (begin == std::string::npos)
        return fields;
    // `at` is the newline before the line to be read, so the rest of the line with the begin
    // marker is skipped. The loop ends at the end marker, after the last line, or when no newline
    // is left.
    for (std::size_t at = output.find('\n', begin); at != std::string::npos && at + 1 < output.size();) {
        const std::size_t end = output.find('\n', at + 1);
        const std::string line = output.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        if (line == "SyncTeX result end")
            break;
        // Splits at the first colon only, so a value may hold colons itself: "Input:/a:b.tex"
        // gives the name Input and the value /a:b.tex.
        const std::size_t colon = line.find(':');
        // The first record only: a second Page (or Output) starts the next one.
        if (colon == std::string::npos || fields.count(line.substr(0, colon)))
            continue;
        fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return fields;
}

// A field as a number, or nothing if it is absent, empty, followed by other characters ("12pt") or
// not finite. Callers can therefore treat a malformed field like a missing one.
std::optional<double> Decimal(const std::map<std::string, std::string>& fields, const std::string& name)
{
    auto it = fields.find(name);
    if (it == fields.end() || it->second.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Rounds to whole points, halves upwards: 72.5 becomes 73. The clamp comes first, so a negative
// coordinate becomes 0 and a huge one cannot overflow the conversion.
LONG Points(double value)
{
    return static_cast<LONG>(std::lround(std::clamp(value, 0.0, 1.0e6)));
}

int ForwardSearch(Remote& remote, const std::string& tex, const std::string& line, const Which& which)
{
    const auto number = Number(line, 1, 100000000);
    if (!number)
        Fail(kUsage, Say(Text::BadPage, {line}));
    auto view = remote.Choose(which.file, which.view);
    const std::string program = SyncTeX();
    // SyncTeX's own words for "line:column:input", the source as given (made absolute).
    bool started = false;
    const auto output = Output({program, "view", "-i", std::to_string(*number) + ":0:" + com::AbsolutePath(tex), "-o", view->file}, &started);
    // Both cases end with kNothing, but a program that could not be started gets its own message,
    // so the user knows to install it rather than to doubt the line number.
    if (!started)
        Fail(kNothing, Say(Text::NoSyncTeX, {program}));
    if (!output)
        Fail(kNothing, Say(Text::SyncTeXNothing, {line, tex}));
    const auto fields = SyncTeXResult(*output);
    const auto page = Decimal(fields, "Page");
    // v is the lower edge of the box and y grows downwards, so the top is v - H: h 100, v 200, W
    // 50 and H 10 give the box from 100,190 to 150,200.
    const auto h = Decimal(fields, "h"), v = Decimal(fields, "v"), w = Decimal(fields, "W"), hh = Decimal(fields, "H");
    const auto x = Decimal(fields, "x"), y = Decimal(fields, "y");
    if (!page || *page < 1 || (!(h && v && w && hh) && !(x && y)))
        Fail(kNothing, Say(Text::SyncTeXNothing, {line, tex}));
    // The box that SyncTeX names (its left side, baseline, width and height, in points from the
    // page's top left corner), or its point where it names no box.
    if (h && v && w && hh && *w > 0)
        return ShowPlace(*view, static_cast<long>(*page), Points(*h), Points(*v - *hh), Points(*h + *w), Points(*v));
    return ShowPlace(*view, static_cast<long>(*page), Points(*x), Points(*y), Points(*x), Points(*y));
}

// The words of an --exec command, as a shell would split plain words and quoted ones, but without
// a shell: nothing in it is expanded or run but the one program it names.
std::optional<std::vector<std::string>> Words(const std::string& command)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from `word` being empty, so that '' or "" yields an empty argument while a run of
    // blanks yields none.
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        // Inside single quotes everything up to the closing quote is literal. Inside double quotes
        // a backslash escapes only a double quote or another backslash and otherwise stays in the
        // word.
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\'))
                word += command[++i];
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            // A quote does not end the word, so quoted and plain parts join: a'b c'd is the single
            // word "ab cd".
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // An unclosed quote makes the whole command invalid, as does one without any word. The result
    // thus has at least one element, which InverseSearch relies on when it runs the first.
    if (quote)
        return std::nullopt;
    if (inWord)
        words.push_back(word);
    if (words.empty())
        return std::nullopt;
    return words;
}

// Replaces %{name} in a single pass. Inserted values are not scanned again, so a source file whose
// name contains %{line} keeps it. Unknown names such as %{foo} are copied as they stand.
std::string Substituted(std::string word, const std::map<std::string, std::string>& values)
{
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            const std::string key = "%{" + name + "}";
            if (word.compare(i, key.size(), key) == 0) {
                out += value;
                i += key.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += word[i++];
    }
    return out;
}

// Set by the handlers for SIGINT and SIGTERM and read by the loop of InverseSearch. A handler may
// do little more than write a flag of this type; everything else happens in the loop.
volatile std::sig_atomic_t g_interrupted = 0;

// Splits the command first, so a malformed one fails before a view is looked for. After that it
// listens until the view closes or a signal arrives; a click that cannot be resolved is reported
// on standard error and the listening goes on.
int InverseSearch(Remote& remote, const std::string& command, const Which& which)
{
    const auto words = Words(command);
    if (!words)
        Fail(kUsage, Say(Text::BadExec, {command}));
    auto view = remote.Choose(which.file, which.view);
    const auto address = com::bus::AddressOf(view->avdoc->DefaultInterface().Get());
    // Without an address both listeners stay null, and the condition below stops at them before it
    // dereferences the address.
    auto clicks = address ? com::bus::SignalListener::Open(address->bus) : nullptr;
    auto closes = address ? com::bus::SignalListener::Open(address->bus) : nullptr;
    bool closed = false;
    // The callback only stores a click's arguments. SyncTeX and the editor run later, in the loop
    // below, outside the listener's code.
    std::vector<std::vector<std::string>> pending;
    if (!clicks || !closes
        || !clicks->Listen(*address, "Folio.CFolioAVDoc", "InverseSearch", [&](const std::vector<std::string>& a) { pending.push_back(a); })
        || !closes->Listen(*address, "Folio.CFolioAVDoc", "Closed", [&](const std::vector<std::string>&) { closed = true; }))
        Fail(kFailed, Say(Text::NotOnBus));
    // Installed only once listening has succeeded; until then Ctrl+C ends the program in the usual
    // way.
    std::signal(SIGINT, [](int) { g_interrupted = 1; });
    std::signal(SIGTERM, [](int) { g_interrupted = 1; });
    std::fprintf(stderr, "folio-remote: %s\n", Say(Text::InverseListening, {view->file}).c_str());
    const std::string program = SyncTeX();
    while (!closed && !g_interrupted) {
        pollfd fds[] = {{clicks->Fd(), static_cast<short>(clicks->Events()), 0}, {closes->Fd(), static_cast<short>(closes->Events()), 0}};
        // A signal interrupts poll, which then fails with EINTR, and the loop's condition sees the
        // flag. The timeout of one second covers a signal that lands between that condition and
        // the call, which would otherwise go unnoticed until the next event.
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        // Both are processed whatever poll reported, after a timeout as well; revents is not
        // looked at.
        clicks->Process();
        closes->Process();
        for (const auto& click : pending) {
            // The arguments are page, x and y; a signal with fewer is ignored.
            if (click.size() < 3)
                continue;
            // The view counts pages from 0 and SyncTeX from 1, so "4" is asked for as "5". The
            // coordinates go on as the text they arrived as.
            const std::string page = std::to_string(std::atol(click[0].c_str()) + 1);
            bool started = false;
            const auto output = Output({program, "edit", "-o", page + ":" + click[1] + ":" + click[2] + ":" + view->file}, &started);
            const auto fields = output ? SyncTeXResult(*output) : std::map<std::string, std::string>{};
            if (!started) {
                std::fprintf(stderr, "folio-remote: %s\n", Say(Text::NoSyncTeX, {program}).c_str());
                continue;
            }
            // File and line are required, since the command is of no use without them; a missing
            // column becomes 0 further down.
            auto input = fields.find("Input");
            auto line = fields.find("Line");
            if (input == fields.end() || line == fields.end()) {
                std::fprintf(stderr, "folio-remote: %s\n", Say(Text::InverseNoSource, {page, click[1], click[2]}).c_str());
                continue;
            }
            auto column = fields.find("Column");
            const std::map<std::string, std::string> values {
                {"input", input->second}, {"line", line->second}, {"column", column == fields.end() ? "0" : column->second}};
            // Complete before any pointer into it is taken: a vector that grows may move its
            // strings, and the pointers in `args` would dangle. Substitution happens after the
            // split into words, so a blank in the file name does not divide an argument.
            std::vector<std::string> argv;
            for (const auto& word : *words)
                argv.push_back(Substituted(word, values));
            // The editor's command, as an argument vector: the source's name is one argument
            // whatever it holds.
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            pid_t pid = 0;
            if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
                std::fprintf(stderr, "folio-remote: %s\n", Say(Text::InverseRunFailed, {argv[0]}).c_str());
                continue;
            }
            // Waits for the command to end, so later clicks are handled only after it; a signal
            // does not cut the wait short. Its exit status is not looked at.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pending.clear();
    }
    return kDone;
}

// Parses options and words in any order, checks them, then connects and runs one command. Faults
// found before the Remote is made end with kUsage whether or not a server runs.
int Run(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    Which which;
    std::optional<std::string> width, output, at, tex, line, exec;
    bool matchCase = false, wholeWords = false;
    std::optional<std::string> as;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Acts as soon as it is met, so it needs no server and no command, but a faulty option
        // before it is reported first.
        if (a == "-h" || a == "--help") {
            std::fputs(Say(Text::Usage).c_str(), stdout);
            return kDone;
        }
        if (a == "--file" || a.starts_with("--file=")) {
            if (a == "--file" && i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {"--file"}));
            // Made absolute against the caller's directory, for the comparison in SameFile. The 7
            // is the length of "--file=", as it is of "--view=" below; "--as=" has 5.
            which.file = com::AbsolutePath(a == "--file" ? args[++i] : a.substr(7));
        } else if (a == "--view" || a.starts_with("--view=")) {
            if (a == "--view" && i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {"--view"}));
            const std::string number = a == "--view" ? args[++i] : a.substr(7);
            // 0 and anything that is not plain digits end here with kUsage; a number that is
            // merely too high is refused later, by Choose, with kNothing.
            which.view = Number(number, 1, 1000000);
            if (!which.view)
                Fail(kUsage, Say(Text::BadView, {number}));
        } else if (a == "--width" || a == "-o" || a == "--output" || a == "--at" || a == "--tex" || a == "--line" || a == "--exec") {
            if (i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {a}));
            // The last branch stands for both -o and --output. An option added to the condition
            // above needs its own branch here, or its value would land in `output`. These options
            // take their value only as the next argument, not after an equals sign.
            std::optional<std::string>& value = a == "--width" ? width
                : a == "--at"                                 ? at
                : a == "--tex"                                ? tex
                : a == "--line"                               ? line
                : a == "--exec"                               ? exec
                                                              : output;
            value = args[++i];
        } else if (a == "--case") {
            matchCase = true;
        } else if (a == "--whole-words") {
            wholeWords = true;
        } else if (a == "--as" || a.starts_with("--as=")) {
            if (a == "--as" && i + 1 == args.size())
                Fail(kUsage, Say(Text::MissingArgument, {"--as"}));
            as = com::AbsolutePath(a == "--as" ? args[++i] : a.substr(5));
        } else if (a.starts_with("--") || (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])))) {
            // A dash followed by a digit is not an option, so "goto -5" gets as far as the page
            // check and is reported as a bad page number. A lone dash is an ordinary word too.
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
    // The count includes the command itself: 2 means one operand, 1 means none.
    const std::size_t wantArgs = command == "goto" || command == "zoom" || command == "mode" || command == "render" ||
                                         command == "text" || command == "find"
                                     ? 2
                                     : 1;
    // A new command must be named here, in wantArgs if it takes an operand, and in the dispatch
    // below.
    if (command != "list" && command != "goto" && command != "zoom" && command != "mode" && command != "print" &&
        command != "outline" && command != "render" && command != "text" && command != "find" && command != "save" &&
        command != "synctex" && command != "inverse")
        Fail(kUsage, Say(Text::UnknownCommand, {command}));
    if (as && command != "save")
        Fail(kUsage, Say(Text::UnknownOption, {"--as"}));
    if (words.size() < wantArgs)
        Fail(kUsage, Say(Text::MissingArgument, {command}));
    // The first surplus word is the one reported: "goto 3 5" names 5.
    if (words.size() > wantArgs)
        Fail(kUsage, Say(Text::UnknownCommand, {words[wantArgs]}));
    if (command == "synctex" && !tex)
        Fail(kUsage, Say(Text::MissingArgument, {"--tex"}));
    if (command == "synctex" && !line)
        Fail(kUsage, Say(Text::MissingArgument, {"--line"}));
    if (command == "inverse" && !exec)
        Fail(kUsage, Say(Text::MissingArgument, {"--exec"}));
    if (command == "render" && !width)
        Fail(kUsage, Say(Text::MissingArgument, {"--width"}));
    if (command == "render" && !output)
        Fail(kUsage, Say(Text::MissingArgument, {"-o"}));

    // Connects only now, so a wrong command line is reported without a server. Operands that the
    // commands check themselves come later: "goto abc" with no server running ends with kNothing,
    // not kUsage.
    Remote remote;
    if (command == "list")
        return List(remote);
    // Must come before the plain goto, which would otherwise take the command and ignore --at.
    if (command == "goto" && at)
        return GoToPlace(remote, words[1], *at, which);
    if (command == "goto")
        return GoTo(remote, words[1], which);
    if (command == "synctex")
        return ForwardSearch(remote, *tex, *line, which);
    if (command == "inverse")
        return InverseSearch(remote, *exec, which);
    if (command == "zoom")
        return Zoom(remote, words[1], which);
    if (command == "mode")
        return Mode(remote, words[1], which);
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
    // Only print is left, because the check of names above lets no other command through.
    return Print(remote, which);
}

}  // namespace

int main(int argc, char** argv)
{
    // The three calls come before Run because the Remote made there looks up the server at once.
    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    // The server's own descriptions of failures come in the caller's language too.
    bus::SetClientLanguage(Language());
    int code;
    try {
        code = Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& f) {
        // Not passed through Printable again: Say has already escaped the values, and a second
        // pass would turn the line breaks of the usage text into \n and double the backslashes.
        std::fprintf(stderr, "folio-remote: %s\n", f.message.c_str());
        code = f.code;
    } catch (const forms::Exception& e) {
        // The server's own description of what failed.
        std::fprintf(stderr, "folio-remote: %s\n", Printable(e.what()).c_str());
        // Anything the server reports this way counts as a refused request; the other failure
        // codes come only from Fail.
        code = kFailed;
    }
    // By now the Remote and its views are gone, whether Run returned or threw, so no interface is
    // held when the library shuts down.
    OleUninitialize();
    return code;
}
