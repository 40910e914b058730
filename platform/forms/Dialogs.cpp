// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/Dialogs.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <malloc.h>

#include "platform/forms/Forms.h"

namespace forms {

namespace {

// "PDF|*.PDF|All|*.*" becomes the toolkit's "PDF (*.PDF)", "All (*.*)".
QStringList NameFilters(const std::u16string& filter)
{
    const QStringList parts = QString::fromStdU16String(filter).split(u'|');
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        filters.append(parts[i] + QStringLiteral(" (") + patterns.simplified() + u')');
    }
    return filters;
}

QString Extension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}

}  // namespace

// The toolkit's dialog writes what it remembers (the folders visited, its sidebar, its view) to its
// settings file as it is destroyed, and syncs that file to disk: 7 to 29 ms measured here, with its
// folder model's thread ended on the way. Done as the dialog closes, that would sit between the
// Return and the document the caller opens with the chosen name; so the hidden dialog is kept until
// the viewer has had a moment's quiet, or until the next showing, which must read what this one
// wrote, or the component's end, whichever comes first.
struct TOpenDialog::Kept {
    QPointer<QFileDialog> dialog;
    QTimer timer;
};

TOpenDialog::TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}

TOpenDialog::~TOpenDialog()
{
    Release();
}

bool TOpenDialog::Lingering() const noexcept
{
    return kept_ != nullptr && !kept_->dialog.isNull();
}

void TOpenDialog::Release()
{
    if (kept_ == nullptr)
        return;
    kept_->timer.stop();
    if (kept_->dialog.isNull())
        return;
    delete kept_->dialog.data();
    // The folder model's thread and the dialog's widgets leave their memory in the allocator's
    // arenas; handing it back keeps the viewer about as small as before the dialog was shown.
    malloc_trim(0);
}

std::u16string TOpenDialog::ResolveExtensionCase(const std::u16string& path, const std::u16string& defaultExt)
{
    const QFileInfo info(QString::fromStdU16String(path));
    const QString ext = QString::fromStdU16String(defaultExt);
    if (ext.isEmpty() || info.exists() || Extension(info.fileName()).compare(ext, Qt::CaseInsensitive) != 0)
        return path;
    const QString stem = info.fileName().chopped(ext.size());  // the name up to and with the "."
    QStringList candidates;
    for (const QString& name : info.dir().entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.size() == info.fileName().size() && name.startsWith(stem) &&
            name.mid(stem.size()).compare(ext, Qt::CaseInsensitive) == 0)
            candidates.append(name);
    }
    if (candidates.isEmpty())
        return path;
    candidates.sort();
    return info.dir().filePath(candidates.first()).toStdU16String();
}

bool TOpenDialog::Execute()
{
    QWidget* parent = QApplication::activeWindow();
    if (parent == nullptr && Application != nullptr && Application->MainForm() != nullptr &&
        Application->MainForm()->Showing())
        parent = Application->MainForm()->Widget();

    Release();
    if (kept_ == nullptr) {
        kept_ = std::make_unique<Kept>();
        kept_->timer.setSingleShot(true);
        QObject::connect(&kept_->timer, &QTimer::timeout, [this] { Release(); });
    }
    kept_->dialog = new QFileDialog(parent, QString::fromStdU16String(Title));
    QFileDialog& dialog = *kept_->dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(Options.Contains(ofAllowMultiSelect) ? QFileDialog::ExistingFiles
                       : Options.Contains(ofFileMustExist)  ? QFileDialog::ExistingFile
                                                            : QFileDialog::AnyFile);
    if (Options.Contains(ofForceShowHidden))
        dialog.setFilter(dialog.filter() | QDir::Hidden);
    const QStringList filters = NameFilters(Filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        dialog.selectNameFilter(filters.value(std::clamp(FilterIndex, 1, static_cast<int>(filters.size())) - 1));
    }
    dialog.setDefaultSuffix(QString::fromStdU16String(DefaultExt));
    dialog.setDirectory(InitialDir.empty() ? QDir::currentPath() : QString::fromStdU16String(InitialDir));
    if (!FileName.empty())
        dialog.selectFile(QString::fromStdU16String(FileName));

    const bool accepted = dialog.exec() == QDialog::Accepted;
    const QStringList selected = dialog.selectedFiles();
    // The list that completes a typed name is a window of its own, which hiding the dialog leaves
    // on screen; only the dialog's end would take it away.
    for (QCompleter* completer : dialog.findChildren<QCompleter*>())
        completer->popup()->hide();
    if (ReleaseDelayMs > 0)
        kept_->timer.start(ReleaseDelayMs);
    if (!accepted || selected.isEmpty())
        return false;
    const QString chosen = QDir::cleanPath(selected.constFirst());
    FileName = ResolveExtensionCase(chosen.toStdU16String(), DefaultExt);
    if (!DefaultExt.empty() &&
        Extension(QFileInfo(QString::fromStdU16String(FileName)).fileName())
                .compare(QString::fromStdU16String(DefaultExt), Qt::CaseInsensitive) != 0)
        Options += ofExtensionDifferent;
    else
        Options -= ofExtensionDifferent;
    return true;
}

}  // namespace forms
