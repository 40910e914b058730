/*
 * Turns an error code into the HRESULT and the readable description that automation callers get.
 * Both public functions look the code up in one constant table through entryOf, so they agree on
 * the number. makeError also fills the row's text with the path and the further arguments, whose
 * order must match the placeholders of that row.
 */
#include "server/ServerError.h"

#include <array>

namespace folio::server {

namespace {

struct Entry {
    ServerErrc code;
    // Unsigned because the values have the top bit set and would not fit a signed field without a
    // cast. Several codes share one value, so only the code or the text tells those apart.
    std::uint32_t hresult;
    const char* text; // UTF-8; %1 is the path, %2 onwards the code's arguments
};

// Codes in FACILITY_ITF (0x8004xxxx) are this server's own; the others are the system's usual ones
// for the same fault.
constexpr std::array kEntries {
    Entry {ServerErrc::FileNotFound, 0x80070002, "ファイル \"%1\" を開けません。ファイルが見つかりません。"},
    Entry {ServerErrc::NotRegularFile, 0x80070057, "\"%1\" を開けません。%2で、ファイルではありません。"},
    Entry {ServerErrc::FileUnreadable, 0x80070005, "ファイル \"%1\" を開けません。読み取りが許可されていません。"},
    Entry {ServerErrc::FileReadFailed, 0x8007001E, "ファイル \"%1\" を読み取れません (エラー番号 %2)。"},
    Entry {ServerErrc::NotPdf, 0x80040201, "ファイル \"%1\" を開けません。PDF 文書ではありません。"},
    Entry {ServerErrc::Damaged, 0x80040202, "ファイル \"%1\" を開けません。文書が壊れていて修復できません。"},
    Entry {ServerErrc::PasswordProtected, 0x80040203, "ファイル \"%1\" を開けません。文書はパスワードで保護されています。"},
    Entry {ServerErrc::NoPages, 0x80040204, "ファイル \"%1\" を開けません。文書にページがありません。"},
    Entry {ServerErrc::NotAWindow, 0x80070578, "ファイル \"%1\" を表示できません。ウィンドウ ハンドル %2 はウィンドウではありません。"},
    Entry {ServerErrc::OutOfMemory, 0x8007000E, "ファイル \"%1\" を開けません。メモリが足りません。"},
    Entry {ServerErrc::EngineFailed, 0x80004005, "ファイル \"%1\" を開けません。%2"},
    Entry {ServerErrc::NoDocument, 0x80040205, "文書が開かれていません。"},
    Entry {ServerErrc::BadZoom, 0x80070057, "ズームの種類 %2、倍率 %3 は使えません。"},
    Entry {ServerErrc::PrintRange, 0x80070057, "印刷するページ %2 - %3 は文書のページ 1 - %4 の範囲外です。"},
    Entry {ServerErrc::PrintArgument, 0x80070057, "%2 の値 %3 は使えません。%4 を指定してください。"},
    Entry {ServerErrc::PrintNothingSelected, 0x80070057, "ページ %2 - %3 には%4がないため、印刷するものがありません。"},
    Entry {ServerErrc::NoDefaultPrinter, 0x80040206, "既定のプリンターがありません。印刷できません。"},
    Entry {ServerErrc::PrintServiceUnavailable, 0x80040208, "印刷システムに接続できません。印刷できません。"},
    Entry {ServerErrc::PrintRefused, 0x80040207, "プリンター \"%2\" が印刷ジョブを受け付けませんでした: %3"},
    Entry {ServerErrc::PrintTimedOut, 0x800705B4, "印刷システムが %2 秒以内に応答しませんでした。印刷できません。"},
    Entry {ServerErrc::NotImplemented, 0x80004001, "%2 はこのサーバーでは使えません。"},
    Entry {ServerErrc::ReadOnly, 0x80004001, "%2 はこのサーバーでは使えません。このサーバーは文書を読み取るだけで、書き換えません。"},
    Entry {ServerErrc::NoOwnWindows, 0x80004001, "%2 はこのサーバーでは使えません。文書は OpenInWindowEx で渡されたウィンドウの中にだけ表示されます。"},
};

const Entry& entryOf(ServerErrc code)
{
    for (const auto& entry : kEntries) {
        if (entry.code == code)
            return entry;
    }
    // A code without a row gets the last row's number and text, so the order of rows matters only
    // there.
    return kEntries.back();
}

} // namespace

std::int32_t hresultOf(ServerErrc code)
{
    return static_cast<std::int32_t>(entryOf(code).hresult);
}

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
            // One digit is read, so %9 is the highest placeholder and "%10" means %1 followed by a
            // 0. With one argument given, %2 has index 1 and finds it, while %3 has index 2 and
            // becomes empty text.
            const int index = text[i + 1].digitValue() - 1;
            description += index >= 0 && index < values.size() ? values[index] : QString();
            ++i;
        } else {
            description += text[i];
        }
    }
    return {code, static_cast<std::int32_t>(entry.hresult), description};
}

} // namespace folio::server
