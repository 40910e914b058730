#include "server/document/ServerError.h"

#include <array>

namespace folio::server {

namespace {

struct Entry {
    ServerErrc code;
    std::uint32_t hresult;
    const char* name;
    const char* text; // UTF-8; %1 is the path, %2 onwards the code's arguments
};

// Codes in FACILITY_ITF (0x8004xxxx) are this server's own; the others are the system's usual ones
// for the same fault.
constexpr std::array kEntries {
    Entry {ServerErrc::FileNotFound, 0x80070002, "Folio.Server.FileNotFound", "ファイル \"%1\" を開けません。ファイルが見つかりません。"},
    Entry {ServerErrc::NotRegularFolder, 0x80070057, "Folio.Server.NotRegularFolder", "\"%1\" を開けません。フォルダーで、ファイルではありません。"},
    Entry {ServerErrc::NotRegularPipe, 0x80070057, "Folio.Server.NotRegularPipe", "\"%1\" を開けません。名前付きパイプで、ファイルではありません。"},
    Entry {ServerErrc::NotRegularSocket, 0x80070057, "Folio.Server.NotRegularSocket", "\"%1\" を開けません。ソケットで、ファイルではありません。"},
    Entry {ServerErrc::NotRegularDevice, 0x80070057, "Folio.Server.NotRegularDevice", "\"%1\" を開けません。デバイスで、ファイルではありません。"},
    Entry {ServerErrc::FileUnreadable, 0x80070005, "Folio.Server.FileUnreadable", "ファイル \"%1\" を開けません。読み取りが許可されていません。"},
    Entry {ServerErrc::FileReadFailed, 0x8007001E, "Folio.Server.FileReadFailed", "ファイル \"%1\" を読み取れません (エラー番号 %2)。"},
    Entry {ServerErrc::NotPdf, 0x80040201, "Folio.Server.NotPdf", "ファイル \"%1\" を開けません。PDF 文書ではありません。"},
    Entry {ServerErrc::Damaged, 0x80040202, "Folio.Server.Damaged", "ファイル \"%1\" を開けません。文書が壊れていて修復できません。"},
    Entry {ServerErrc::PasswordProtected, 0x80040203, "Folio.Server.PasswordProtected", "ファイル \"%1\" を開けません。文書はパスワードで保護されています。"},
    Entry {ServerErrc::NoPages, 0x80040204, "Folio.Server.NoPages", "ファイル \"%1\" を開けません。文書にページがありません。"},
    Entry {ServerErrc::NotAWindow, 0x80070578, "Folio.Server.NotAWindow", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 はウィンドウではありません。"},
    Entry {ServerErrc::WindowIsRoot, 0x80070057, "Folio.Server.WindowIsRoot", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 は画面のルート ウィンドウで、文書を表示できません。"},
    Entry {ServerErrc::WindowInputOnly, 0x80070057, "Folio.Server.WindowInputOnly", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 は入力専用 (InputOnly) のウィンドウで、文書を表示できません。"},
    Entry {ServerErrc::WindowOtherScreen, 0x80070057, "Folio.Server.WindowOtherScreen", "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 は別のスクリーンのウィンドウで、文書を表示できません。"},
    Entry {ServerErrc::DisplayUnavailable, 0x8004020A, "Folio.Server.DisplayUnavailable", "ファイル \"%1\" を表示できません。ディスプレイ %2 に接続できません。"},
    Entry {ServerErrc::NoDisplay, 0x8004020A, "Folio.Server.NoDisplay", "ファイル \"%1\" を表示できません。呼び出し元がディスプレイを伝えておらず、このサーバーにもディスプレイがありません。"},
    Entry {ServerErrc::OutOfMemory, 0x8007000E, "Folio.Server.OutOfMemory", "ファイル \"%1\" を開けません。メモリが足りません。"},
    Entry {ServerErrc::TooComplex, 0x80040209, "Folio.Server.TooComplex", "ファイル \"%1\" を開けません。文書の読み込みが時間またはメモリの上限を超えました。"},
    Entry {ServerErrc::TooManyDocuments, 0x8004020B, "Folio.Server.TooManyDocuments", "ファイル \"%1\" を開けません。このクライアントはすでに上限の %2 個の文書を開いています。使い終わった文書を閉じてください。"},
    Entry {ServerErrc::EngineFailed, 0x80004005, "Folio.Server.EngineFailed", "ファイル \"%1\" を開けません。%2"},
    Entry {ServerErrc::FileIncomplete, 0x8004020B, "Folio.Server.FileIncomplete", "ファイル \"%1\" を開けません。ファイルは書き込みの途中で、まだ完全ではありません。"},
    Entry {ServerErrc::NoDocument, 0x80040205, "Folio.Server.NoDocument", "文書が開かれていません。"},
    Entry {ServerErrc::BadZoom, 0x80070057, "Folio.Server.BadZoom", "ズームの種類 %2、倍率 %3 は使えません。"},
    Entry {ServerErrc::PrintRange, 0x80070057, "Folio.Server.PrintRange", "印刷するページ %2 - %3 は文書のページ 1 - %4 の範囲外です。"},
    Entry {ServerErrc::PrintLevel, 0x80070057, "Folio.Server.PrintLevel", "nPSLevel の値 %2 は使えません。1、2 または 3 を指定してください。"},
    Entry {ServerErrc::PrintFlag, 0x80070057, "Folio.Server.PrintFlag", "%2 の値 %3 は使えません。0 または 1 を指定してください。"},
    Entry {ServerErrc::PrintPageOption, 0x80070057, "Folio.Server.PrintPageOption", "iPageOption の値 %2 は使えません。-3、-4 または -5 を指定してください。"},
    Entry {ServerErrc::PrintNoEvenPage, 0x80070057, "Folio.Server.PrintNoEvenPage", "ページ %2 - %3 には偶数ページがないため、印刷するものがありません。"},
    Entry {ServerErrc::PrintNoOddPage, 0x80070057, "Folio.Server.PrintNoOddPage", "ページ %2 - %3 には奇数ページがないため、印刷するものがありません。"},
    Entry {ServerErrc::NoDefaultPrinter, 0x80040206, "Folio.Server.NoDefaultPrinter", "既定のプリンターがありません。印刷できません。"},
    Entry {ServerErrc::PrintServiceUnavailable, 0x80040208, "Folio.Server.PrintServiceUnavailable", "印刷システムに接続できません。印刷できません。"},
    Entry {ServerErrc::PrintRefused, 0x80040207, "Folio.Server.PrintRefused", "プリンター \"%2\" が印刷ジョブを受け付けませんでした: %3"},
    Entry {ServerErrc::PrintTimedOut, 0x800705B4, "Folio.Server.PrintTimedOut", "印刷システムが %2 秒以内に応答しませんでした。印刷できません。"},
    Entry {ServerErrc::PrintFileChanged, 0x8004020C, "Folio.Server.PrintFileChanged", "ファイル \"%1\" は表示した後に書き換えられ、新しい内容を読み取れないため、印刷できません。"},
    Entry {ServerErrc::PrintNothingSent, 0x8004020D, "Folio.Server.PrintNothingSent", "文書 \"%1\" には印刷システムに送る内容がありませんでした。何も印刷されていません。"},
    Entry {ServerErrc::NotImplemented, 0x80004001, "Folio.Server.NotImplemented", "%2 はこのサーバーでは使えません。"},
    Entry {ServerErrc::ReadOnly, 0x80004001, "Folio.Server.ReadOnly", "%2 はこのサーバーでは使えません。このサーバーは文書を読み取るだけで、書き換えません。"},
    Entry {ServerErrc::NoOwnWindows, 0x80004001, "Folio.Server.NoOwnWindows", "%2 はこのサーバーでは使えません。文書は OpenInWindowEx で渡されたウィンドウの中にだけ表示されます。"},
};

const Entry& entryOf(ServerErrc code)
{
    for (const auto& entry : kEntries) {
        if (entry.code == code)
            return entry;
    }
    return kEntries.back();
}

} // namespace

ServerError makeError(ServerErrc code, const QString& path, const QStringList& arguments)
{
    const Entry& entry = entryOf(code);
    QString text = QString::fromUtf8(entry.text);
    // Placeholders are replaced in one pass so that a path containing "%2" stays as it is.
    QStringList values {path};
    values += arguments;
    QString description;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1].isDigit()) {
            const int index = text[i + 1].digitValue() - 1;
            description += index >= 0 && index < values.size() ? values[index] : QString();
            ++i;
        } else {
            description += text[i];
        }
    }
    return {code, static_cast<std::int32_t>(entry.hresult), entry.name, description};
}

} // namespace folio::server
