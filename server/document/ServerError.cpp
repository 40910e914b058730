// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/ServerError.h"

#include <array>

namespace folio::server {

namespace {

// Turns a server error code into what a caller can be told about it, all from one constant table
// with a row for each code. makeError looks up the row, fills the Japanese pattern with the path
// and arguments, and keeps both in the error beside the finished text. describe can therefore word
// the same error in English later, from the other pattern of the same row. serverErrorNames hands
// out the table's codes and names without the texts, and languageOf picks the language from a
// locale name. Nothing here changes after start-up, so no call depends on an earlier one except
// describe, which needs an error that makeError filled.
struct Entry {
    // The key of the row. entryOf stops at the first match, so a second row with the same code
    // would never be reached.
    ServerErrc code;
    // Not unique: 0x80070057 stands in many rows, and PrintTimedOut and SearchTimedOut share
    // 0x800705B4, so a caller that must tell two faults apart needs the name. It is unsigned
    // because the literals, with their top bit set, do not fit a signed 32-bit value and the
    // braces of a row would refuse the narrowing; makeError converts it.
    std::uint32_t hresult;
    // Differs from row to row even where the hresult is the same, and does not depend on the
    // language. In each row it is "Folio.Error." followed by the enumerator's own name, a pattern
    // to keep when a row is added.
    const char* name;
    const char* text; // UTF-8, Japanese; %1 is the path, %2 onwards the code's arguments
    // Filled with the same values as the Japanese text, so the numbers must mean the same in both,
    // though their order in the sentence may differ: PrintFlag has %2 before %3 in Japanese and %3
    // before %2 in English.
    const char* english;
};

// Codes in FACILITY_ITF (0x8004xxxx) are this server's own; the others are the system's usual ones
// for the same fault.
constexpr std::array kEntries {
    Entry {ServerErrc::FileNotFound, 0x80070002, "Folio.Error.FileNotFound", "ファイル \"%1\" を開けません。ファイルが見つかりません。",
           "Cannot open the file \"%1\": there is no such file."},
    Entry {ServerErrc::NotRegularFolder, 0x80070057, "Folio.Error.NotRegularFolder", "\"%1\" を開けません。フォルダーで、ファイルではありません。",
           "Cannot open \"%1\": it is a folder, not a file."},
    Entry {ServerErrc::NotRegularPipe, 0x80070057, "Folio.Error.NotRegularPipe", "\"%1\" を開けません。名前付きパイプで、ファイルではありません。",
           "Cannot open \"%1\": it is a named pipe, not a file."},
    Entry {ServerErrc::NotRegularSocket, 0x80070057, "Folio.Error.NotRegularSocket", "\"%1\" を開けません。ソケットで、ファイルではありません。",
           "Cannot open \"%1\": it is a socket, not a file."},
    Entry {ServerErrc::NotRegularDevice, 0x80070057, "Folio.Error.NotRegularDevice", "\"%1\" を開けません。デバイスで、ファイルではありません。",
           "Cannot open \"%1\": it is a device, not a file."},
    Entry {ServerErrc::FileUnreadable, 0x80070005, "Folio.Error.FileUnreadable", "ファイル \"%1\" を開けません。読み取りが許可されていません。",
           "Cannot open the file \"%1\": reading it is not permitted."},
    Entry {ServerErrc::FileReadFailed, 0x8007001E, "Folio.Error.FileReadFailed", "ファイル \"%1\" を読み取れません (エラー番号 %2)。",
           "Cannot read the file \"%1\" (error number %2)."},
    Entry {ServerErrc::NotPdf, 0x80040201, "Folio.Error.NotPdf", "ファイル \"%1\" を開けません。PDF 文書ではありません。",
           "Cannot open the file \"%1\": it is not a PDF document."},
    Entry {ServerErrc::Damaged, 0x80040202, "Folio.Error.Damaged", "ファイル \"%1\" を開けません。文書が壊れていて修復できません。",
           "Cannot open the file \"%1\": the document is damaged beyond repair."},
    Entry {ServerErrc::PasswordProtected, 0x80040203, "Folio.Error.PasswordProtected", "ファイル \"%1\" を開けません。文書はパスワードで保護されています。",
           "Cannot open the file \"%1\": the document is protected by a password."},
    Entry {ServerErrc::NoPages, 0x80040204, "Folio.Error.NoPages", "ファイル \"%1\" を開けません。文書にページがありません。",
           "Cannot open the file \"%1\": the document has no pages."},
    Entry {ServerErrc::NotAWindow, 0x80070578, "Folio.Error.NotAWindow", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 はウィンドウではありません。ツールキットが作るウィンドウは、先に X サーバー上にできている必要があります。ID を渡す前に、ツールキットをフラッシュまたは同期してください。",
           "Cannot show the file \"%1\": the window handle %2 is not a window. A window that a toolkit makes must exist on the X server first: flush or sync the toolkit before handing its id over."},
    Entry {ServerErrc::WindowIsRoot, 0x80070057, "Folio.Error.WindowIsRoot", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 は画面のルート ウィンドウで、文書を表示できません。",
           "Cannot show the file \"%1\": the window handle %2 is the root window of a screen, which cannot show a document."},
    Entry {ServerErrc::WindowInputOnly, 0x80070057, "Folio.Error.WindowInputOnly", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 は入力専用 (InputOnly) のウィンドウで、文書を表示できません。",
           "Cannot show the file \"%1\": the window handle %2 is an InputOnly window, which cannot show a document."},
    Entry {ServerErrc::WindowOtherScreen, 0x80070057, "Folio.Error.WindowOtherScreen", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 は別のスクリーンのウィンドウで、文書を表示できません。",
           "Cannot show the file \"%1\": the window handle %2 is a window of another screen, which cannot show a document."},
    Entry {ServerErrc::DisplayUnavailable, 0x8004020A, "Folio.Error.DisplayUnavailable", "ファイル \"%1\" を表示できません。ディスプレイ %2 に接続できません。",
           "Cannot show the file \"%1\": cannot connect to the display %2."},
    Entry {ServerErrc::NoDisplay, 0x8004020A, "Folio.Error.NoDisplay", "ファイル \"%1\" を表示できません。呼び出し元がディスプレイを伝えておらず、このサーバーにもディスプレイがありません。",
           "Cannot show the file \"%1\": the caller did not say its display (DISPLAY in the client dictionary), and this server has none."},
    Entry {ServerErrc::OutOfMemory, 0x8007000E, "Folio.Error.OutOfMemory", "ファイル \"%1\" を開けません。メモリが足りません。",
           "Cannot open the file \"%1\": there is not enough memory."},
    Entry {ServerErrc::TooComplex, 0x80040209, "Folio.Error.TooComplex", "ファイル \"%1\" を開けません。文書の読み込みが時間またはメモリの上限を超えました。",
           "Cannot open the file \"%1\": reading the document went past its time or memory bound."},
    Entry {ServerErrc::TooManyDocuments, 0x8004020F, "Folio.Error.TooManyDocuments", "ファイル \"%1\" を開けません。このクライアントはすでに上限の %2 個の文書を開いています。使い終わった文書を閉じてください。",
           "Cannot open the file \"%1\": this client has the most documents open that one client may, %2. Close the ones it is done with."},
    Entry {ServerErrc::EngineFailed, 0x80004005, "Folio.Error.EngineFailed", "ファイル \"%1\" を開けません。%2",
           "Cannot open the file \"%1\". %2"},
    Entry {ServerErrc::FileIncomplete, 0x8004020B, "Folio.Error.FileIncomplete", "ファイル \"%1\" を開けません。ファイルは書き込みの途中で、まだ完全ではありません。",
           "Cannot open the file \"%1\": it is being written and is not whole yet."},
    Entry {ServerErrc::NoDocument, 0x80040205, "Folio.Error.NoDocument", "文書が開かれていません。",
           "No document is open."},
    Entry {ServerErrc::BadZoom, 0x80070057, "Folio.Error.BadZoom", "ズームの種類 %2、倍率 %3 は使えません。",
           "The zoom type %2 with the scale %3 cannot be used."},
    Entry {ServerErrc::PrintRange, 0x80070057, "Folio.Error.PrintRange", "印刷するページ %2 - %3 は文書のページ 1 - %4 の範囲外です。",
           "The pages %2 - %3 to print are outside the document's pages 1 - %4."},
    Entry {ServerErrc::PrintLevel, 0x80070057, "Folio.Error.PrintLevel", "nPSLevel の値 %2 は使えません。1、2 または 3 を指定してください。",
           "The value %2 of nPSLevel cannot be used: give 1, 2 or 3."},
    Entry {ServerErrc::PrintFlag, 0x80070057, "Folio.Error.PrintFlag", "%2 の値 %3 は使えません。0 または 1 を指定してください。",
           "The value %3 of %2 cannot be used: give 0 or 1."},
    Entry {ServerErrc::PrintPageOption, 0x80070057, "Folio.Error.PrintPageOption", "iPageOption の値 %2 は使えません。-3、-4 または -5 を指定してください。",
           "The value %2 of iPageOption cannot be used: give -3, -4 or -5."},
    Entry {ServerErrc::PrintNoEvenPage, 0x80070057, "Folio.Error.PrintNoEvenPage", "ページ %2 - %3 には偶数ページがないため、印刷するものがありません。",
           "The pages %2 - %3 have no even page: there is nothing to print."},
    Entry {ServerErrc::PrintNoOddPage, 0x80070057, "Folio.Error.PrintNoOddPage", "ページ %2 - %3 には奇数ページがないため、印刷するものがありません。",
           "The pages %2 - %3 have no odd page: there is nothing to print."},
    Entry {ServerErrc::NoDefaultPrinter, 0x80040206, "Folio.Error.NoDefaultPrinter", "既定のプリンターがありません。印刷できません。",
           "There is no default printer: cannot print."},
    Entry {ServerErrc::PrintServiceUnavailable, 0x80040208, "Folio.Error.PrintServiceUnavailable", "印刷システムに接続できません。印刷できません。",
           "Cannot reach the printing system: cannot print."},
    Entry {ServerErrc::PrintRefused, 0x80040207, "Folio.Error.PrintRefused", "プリンター \"%2\" が印刷ジョブを受け付けませんでした: %3",
           "The printer \"%2\" did not accept the print job: %3"},
    Entry {ServerErrc::PrintForbidden, 0x8004020E, "Folio.Error.PrintForbidden", "文書 \"%1\" は印刷が許可されていません。印刷できません。",
           "Cannot print the document \"%1\": its permissions do not allow printing."},
    Entry {ServerErrc::PrintTimedOut, 0x800705B4, "Folio.Error.PrintTimedOut", "印刷システムが %2 秒以内に応答しませんでした。印刷できません。",
           "The printing system did not answer within %2 seconds: cannot print."},
    Entry {ServerErrc::PrintFileChanged, 0x8004020C, "Folio.Error.PrintFileChanged", "ファイル \"%1\" は表示した後に書き換えられ、新しい内容を読み取れないため、印刷できません。",
           "Cannot print the file \"%1\": it was rewritten after it was shown, and its new contents cannot be read."},
    Entry {ServerErrc::PrintNothingSent, 0x8004020D, "Folio.Error.PrintNothingSent", "文書 \"%1\" には印刷システムに送る内容がありませんでした。何も印刷されていません。",
           "The document \"%1\" had nothing to send to the printing system: nothing was printed."},
    Entry {ServerErrc::NotImplemented, 0x80004001, "Folio.Error.NotImplemented", "%2 はこのサーバーでは使えません。",
           "%2 is not offered by this server."},
    Entry {ServerErrc::RelativePath, 0x80070057, "Folio.Error.RelativePath", "パス \"%1\" は絶対パスではありません。サーバーは呼び出し元のフォルダーを知らないため、/ で始まる完全なパスを指定してください。",
           "The path \"%1\" is not absolute: the server does not know the caller's folder, so give the whole path, starting with /."},
    Entry {ServerErrc::NoSuchInterface, 0x80004002, "Folio.Error.NoSuchInterface", "%2 クラスのオブジェクトはインターフェイス %3 をサポートしていません。",
           "An object of the class %2 does not answer the interface %3."},
    Entry {ServerErrc::BoxOutOfRange, 0x80070057, "Folio.Error.BoxOutOfRange", "ボックス %2 はありません。このテキストのボックスは %3 個で、0 から数えます。",
           "There is no box %2: this text has %3 boxes, counted from 0."},
    Entry {ServerErrc::NotOwnObject, 0x80070057, "Folio.Error.NotOwnObject", "%2 には、このサーバーから受け取った %3 のオブジェクト (または空のオブジェクト \"/\") を渡してください。",
           "Give %2 an object of %3 that this server handed out (or the null object \"/\")."},
    Entry {ServerErrc::TextPageOutOfRange, 0x80070057, "Folio.Error.TextPageOutOfRange", "ページ %2 はありません。文書のページは 0 から %3 までです (0 から数えます)。",
           "There is no page %2: the document's pages are 0 to %3, counted from 0."},
    Entry {ServerErrc::TextUnreadable, 0x80040210, "Folio.Error.TextUnreadable", "ファイル \"%1\" のページ %2 のテキストを読み取れません。%3",
           "Cannot read the text of page %2 of the file \"%1\". %3"},
    Entry {ServerErrc::SearchCancelled, 0x800704C7, "Folio.Error.SearchCancelled", "検索は取り消されました。検索の終わる前に、ページが変わったか、別の検索が始まったか、文書が読み直されたか閉じられました。",
           "The search was cancelled: before it ended, the page changed, another search began, or the document was read anew or closed."},
    Entry {ServerErrc::SearchTimedOut, 0x800705B4, "Folio.Error.SearchTimedOut", "検索が %2 秒以内に終わりませんでした。文書の残りは検索されていません。",
           "The search did not end within %2 seconds: the rest of the document was not searched."},
    Entry {ServerErrc::OutOfDescriptors, 0x80070004, "Folio.Error.OutOfDescriptors", "ファイル \"%1\" を開けません。サーバーのファイル記述子が足りません (エラー番号 %2)。ファイルに問題はありません。開いている文書を閉じてから、もう一度試してください。",
           "Cannot open the file \"%1\": the server has run out of file descriptors (error number %2). Nothing is wrong with the file; close some open documents and try again."},
    Entry {ServerErrc::ServerAtCapacity, 0x80040230, "Folio.Error.ServerAtCapacity", "ファイル \"%1\" を開けません。サーバーはすべてのクライアントの分として上限の %2 個の文書をすでに開いています。使い終わった文書を閉じてください。",
           "Cannot open the file \"%1\": the server already has the most documents open that it may for all its clients, %2. Close the ones you are done with."},
    Entry {ServerErrc::NoOwnWindows, 0x80004001, "Folio.Error.NoOwnWindows", "%2 はこのサーバーでは使えません。文書は OpenInWindowEx で渡されたウィンドウの中にだけ表示されます。",
           "%2 is not offered by this server: documents are shown only inside the windows handed to OpenInWindowEx."},
    Entry {ServerErrc::BadPage, 0x80070057, "Folio.Error.BadPage", "文書 \"%1\" にページ %2 はありません (ページは 0 から %3 まで)。",
           "The document \"%1\" has no page %2 (its pages are 0 to %3)."},
    Entry {ServerErrc::BadImageWidth, 0x80070057, "Folio.Error.BadImageWidth", "幅 %2 ピクセルの画像は作れません。画像の幅と高さは 1 から %3 ピクセルまでです。",
           "Cannot make a picture %2 pixels wide: a picture's width and height are 1 to %3 pixels."},
    Entry {ServerErrc::ImageWriteFailed, 0x80040220, "Folio.Error.ImageWriteFailed", "画像ファイル \"%1\" を書き込めません (エラー番号 %2)。元のファイルはそのままです。",
           "Cannot write the picture \"%1\" (error number %2); what was there is as it was."},
    Entry {ServerErrc::PageNotLaidOut, 0x80040221, "Folio.Error.PageNotLaidOut", "表示中のページの大きさがまだわかりません。少し後でもう一度呼び出してください。",
           "The size of the page on show is not known yet; call again in a moment."},
    Entry {ServerErrc::PageArgument, 0x80070057, "Folio.Error.PageArgument", "%2 の値 %3 は使えません。%4 から %5 までの値を指定してください。",
           "The value %3 of %2 cannot be used: give a value from %4 to %5."},
    Entry {ServerErrc::DeleteAllPages, 0x80070057, "Folio.Error.DeleteAllPages", "文書のページ %2 ページをすべて削除することはできません。文書には 1 ページ以上が必要です。",
           "Cannot delete all %2 pages of the document: a document keeps at least one page."},
    Entry {ServerErrc::NotSourceDocument, 0x80070057, "Folio.Error.NotSourceDocument", "%2 はこのサーバーの、文書が開かれている文書オブジェクトではありません。",
           "%2 is not a document object of this server with a document open."},
    Entry {ServerErrc::EditForbidden, 0x80040213, "Folio.Error.EditForbidden", "文書 \"%1\" は変更が許可されていません。",
           "The document \"%1\" does not allow changes: its permissions forbid them."},
    Entry {ServerErrc::DocumentInUse, 0x80040212, "Folio.Error.DocumentInUse", "%2 は使えません。このオブジェクトにはすでに文書が開かれています。",
           "%2 cannot be used: this object has a document open already."},
    Entry {ServerErrc::BadRotation, 0x80070057, "Folio.Error.BadRotation", "回転 %2 は使えません。0、90、180 または 270 を指定してください。",
           "The rotation %2 cannot be used: give 0, 90, 180 or 270."},
    Entry {ServerErrc::BadFlags, 0x80070057, "Folio.Error.BadFlags", "フラグ %2 は使えません。使えるのは 1 (保存後に変更あり) だけです。",
           "The flags %2 cannot be used: the only flag is 1 (changed since last saved)."},
    Entry {ServerErrc::BadSaveType, 0x80070057, "Folio.Error.BadSaveType", "保存の種類 %2 は使えません。",
           "The save type %2 cannot be used."},
    Entry {ServerErrc::BadInfoKey, 0x80070057, "Folio.Error.BadInfoKey", "情報のキー \"%2\" は使えません。空でない、空白や区切り文字を含まない名前を指定してください。",
           "The information key \"%2\" cannot be used: give a name that is not empty and has no spaces or delimiters."},
    Entry {ServerErrc::BadCropBox, 0x80070057, "Folio.Error.BadCropBox", "切り抜きの矩形はページのどの部分も含みません。",
           "The crop rectangle holds no part of the page."},
    Entry {ServerErrc::EditFailed, 0x80004005, "Folio.Error.EditFailed", "文書 \"%1\" を変更できませんでした。%2",
           "Could not change the document \"%1\". %2"},
    Entry {ServerErrc::SaveNoPath, 0x80070057, "Folio.Error.SaveNoPath", "新しい文書にはまだファイルがないため、保存先のパスを指定してください。",
           "The new document has no file yet: give the path to save it to."},
    Entry {ServerErrc::SaveTargetChanged, 0x80040211, "Folio.Error.SaveTargetChanged", "ファイル \"%1\" は読み込んだ後に変更されています。上書きするには保存の種類に上書き (16) を加えてください。",
           "The file \"%1\" changed after it was read: add overwrite (16) to the save type to replace it anyway."},
    Entry {ServerErrc::SaveDiskFull, 0x80070070, "Folio.Error.SaveDiskFull", "ファイル \"%1\" を保存できません。ディスクがいっぱいです。元のファイルはそのままです。",
           "Cannot save the file \"%1\": the disk is full. The file as it was is untouched."},
    Entry {ServerErrc::SavePermission, 0x80070005, "Folio.Error.SavePermission", "ファイル \"%1\" を保存できません。フォルダーへの書き込みが許可されていません。",
           "Cannot save the file \"%1\": writing to its folder is not permitted."},
    Entry {ServerErrc::SaveFolderGone, 0x80070003, "Folio.Error.SaveFolderGone", "ファイル \"%1\" を保存できません。フォルダーがありません。",
           "Cannot save the file \"%1\": its folder does not exist."},
    Entry {ServerErrc::SaveNotRegular, 0x80070057, "Folio.Error.SaveNotRegular", "\"%1\" に保存できません。ファイルではありません (フォルダー、パイプ、デバイスまたはソケット)。",
           "Cannot save to \"%1\": it is not a file (a folder, a pipe, a device or a socket)."},
    Entry {ServerErrc::SaveFailed, 0x8007001D, "Folio.Error.SaveFailed", "ファイル \"%1\" を保存できません (エラー番号 %2)。元のファイルはそのままです。",
           "Cannot save the file \"%1\" (error number %2). The file as it was is untouched."},
};

// Finds the row of a code by walking the table, and answers with some row for any code, so callers
// need no check for a missing one. The reference points into the constant table and stays valid
// for the life of the program.
const Entry& entryOf(ServerErrc code)
{
    // The rows are grouped by subject and not sorted by code, so neither a binary search nor
    // indexing by the enumerator's value would find the right one.
    for (const auto& entry : kEntries) {
        if (entry.code == code)
            return entry;
    }
    // A code without a row gets the last one, at present SaveFailed, with that row's hresult, name
    // and texts; makeError still keeps the code it was given. Which row stands last therefore
    // matters when rows are appended or moved.
    return kEntries.back();
}

// Puts the values into a pattern by number: %1 is the path, %2 the first argument, %3 the second.
// For PrintRange, a request for 0-based pages 0 to 5 of a 3-page document arrives with the
// arguments "1", "6" and "3" and reads in English: "The pages 1 - 6 to print are outside the
// document's pages 1 - 3."
QString fill(const char* pattern, const QString& path, const QStringList& arguments)
{
    // The patterns are UTF-8, in which a Japanese character takes several bytes. Decoding first
    // lets the loop below step through UTF-16 units and compare them with '%' directly.
    const QString text = QString::fromUtf8(pattern);
    // Placeholders are replaced in one pass so that a path containing "%2" stays as it is.
    QStringList values {path};
    // The path always holds place 0, even when it is empty, as in the errors of preparePrintJob.
    // Leaving an empty path out would shift every argument down by one, and %2 would show the
    // second argument instead of the first.
    values += arguments;
    // The result grows in a string of its own while only the pattern is scanned, so a value that
    // has been put in is never searched for placeholders.
    QString description;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The length is tested before the next character is read, so a '%' at the very end does
        // not read past the text. Such a '%', or one followed by something other than a digit, is
        // copied as an ordinary character.
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1].isDigit()) {
            // Exactly one digit is read, so %9 is the highest placeholder and "%10" would be the
            // path followed by "0". The digit counts from 1 and the list from 0: %2 gives index 1,
            // the first argument, and %0 gives -1, which the next line's range test catches.
            const int index = text[i + 1].digitValue() - 1;
            // A number with no value behind it becomes nothing, and the placeholder itself is not
            // shown. PrintRefused made with the printer's name alone would end after the colon,
            // without a reason.
            description += index >= 0 && index < values.size() ? values[index] : QString();
            // Moves onto the digit, and the loop's own step then moves past it. Without this the
            // digit would be copied after the value, and "%2 seconds" with the argument "10" would
            // read "102 seconds".
            ++i;
        } else {
            description += text[i];
        }
    }
    return description;
}

} // namespace

// The path and arguments are stored raw beside the finished Japanese text because describe needs
// them for the English one. The arguments must follow the order of the row's placeholders, since
// nothing checks their number or meaning. They go in untranslated, so the reason CUPS gives for
// PrintRefused reads the same in either language.
ServerError makeError(ServerErrc code, const QString& path, const QStringList& arguments)
{
    const Entry& entry = entryOf(code);
    // The cast keeps the 32 bits and makes the value signed, so each code in the table comes out
    // negative: 0x80070057 becomes -2147024809. It has to be written out because the braces do not
    // allow an implicit narrowing.
    return {code, static_cast<std::int32_t>(entry.hresult), entry.name, fill(entry.text, path, arguments), path, arguments};
}

// Words an existing error for a reader of the given language, without changing the error.
QString describe(const ServerError& error, Language language)
{
    // The Japanese text was already built by makeError and is returned as stored, with no second
    // look at the table.
    if (language == Language::Japanese)
        return error.description;
    // Any other language gets English, built anew on each call from the row of the error's code
    // and the values kept in it. A code that has no row is worded by the same last row that
    // makeError used.
    return fill(entryOf(error.code).english, error.path, error.arguments);
}

// Lists the table for callers that need the codes, numbers and names without an error at hand. The
// order is that of the rows, and the hresult is the table's unsigned value, not the signed one
// that makeError stores.
std::vector<ServerErrorName> serverErrorNames()
{
    std::vector<ServerErrorName> names;
    // Reads the same rows that makeError uses, so a row added to the table appears here with no
    // further change.
    for (const auto& entry : kEntries)
        names.push_back({entry.code, entry.hresult, entry.name});
    return names;
}

// Only the first two characters count, and their case matters. An empty name or "C" gives English:
// substr shortens its count to what is there, and starting at 0 is allowed even for an empty view,
// so short names do not throw.
Language languageOf(std::string_view lang)
{
    // As the environment variable LANG names a locale: "ja_JP.UTF-8", "ja".
    return lang.substr(0, 2) == "ja" ? Language::Japanese : Language::English;
}

} // namespace folio::server
