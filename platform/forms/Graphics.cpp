// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/Graphics.h"

#include <algorithm>

#include <QColor>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QPalette>
#include <QRegularExpression>

namespace forms {

// Turns the framework's colour and font settings into Qt values. A colour is split by its top bit:
// plain values are unpacked byte by byte, while the rest are read from the application palette at
// each call, so a palette change shows in the next conversion. A font first has its face name
// resolved to a family, and that answer is cached for later conversions.
QColor ToQColor(TColor color)
{
    const auto value = static_cast<uint32_t>(color);
    if ((value & 0x80000000u) == 0)
        return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                      static_cast<int>((value >> 16) & 0xFF));
    const QPalette palette = QGuiApplication::palette();
    switch (color) {
    case clWindowText:
        return palette.color(QPalette::WindowText);
    case clBtnFace:
        return palette.color(QPalette::Button);
    case clBtnShadow:
        return palette.color(QPalette::Dark);
    case clBtnText:
        return palette.color(QPalette::ButtonText);
    case clBtnHighlight:
        return palette.color(QPalette::Light);
    default:
        // System colours without a case of their own get the window background.
        return palette.color(QPalette::Window);
    }
}

namespace {

// Looks the family up once per name; fontconfig's substitute is used when no file is found.
QString ResolveFamily(const QString& name)
{
    static QHash<QString, QString> resolved;
    if (auto it = resolved.constFind(name); it != resolved.constEnd())
        return *it;
    QString family = name;
    if (!QFontDatabase::hasFamily(name)) {
        static const char* const folders[] = {"/usr/share/wine/fonts"};
        for (const char* folder : folders) {
            const QString file = QString::fromLatin1(folder) + u'/' + name.toLower() + QStringLiteral(".ttf");
            if (!QFile::exists(file))
                continue;
            const int id = QFontDatabase::addApplicationFont(file);
            const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
            // Escaping makes punctuation in the name match literally; the family is then taken in
            // the font's own spelling.
            const qsizetype found = families.indexOf(QRegularExpression(
                QRegularExpression::escape(name), QRegularExpression::CaseInsensitiveOption | QRegularExpression::DontCaptureOption));
            if (found >= 0) {
                family = families[found];
                break;
            }
        }
    }
    // Names that were not found are remembered too, so a font installed later goes unnoticed until
    // the program restarts.
    resolved.insert(name, family);
    return family;
}

}  // namespace

QFont ToQFont(const TFont& font)
{
    QFont f(ResolveFamily(QString::fromStdU16String(font.Name)));
    // Qt needs a pixel size above zero: -11 gives 11, a cell height of 20 gives 16, and 0 or 1 is
    // raised to 1.
    f.setPixelSize(std::max(1, font.Height < 0 ? -font.Height : font.Height * 4 / 5));
    f.setBold(font.Style.Contains(fsBold));
    f.setItalic(font.Style.Contains(fsItalic));
    f.setUnderline(font.Style.Contains(fsUnderline));
    f.setStrikeOut(font.Style.Contains(fsStrikeOut));
    return f;
}

}  // namespace forms
