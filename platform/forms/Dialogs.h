// SPDX-License-Identifier: AGPL-3.0-or-later
// The file-open dialog: the toolkit's own widget dialog, the same on every desktop, so that it
// behaves alike everywhere and can be driven by tests.
#pragma once

#include <memory>
#include <string>

#include "platform/forms/Classes.h"
#include "platform/forms/Set.h"

namespace forms {

enum TOpenOption {
    ofReadOnly,
    ofOverwritePrompt,
    ofHideReadOnly,
    ofNoChangeDir,
    ofShowHelp,
    ofNoValidate,
    ofAllowMultiSelect,
    ofExtensionDifferent,
    ofPathMustExist,
    ofFileMustExist,
    ofCreatePrompt,
    ofShareAware,
    ofNoReadOnlyReturn,
    ofNoTestFileCreate,
    ofNoNetworkButton,
    ofNoLongNames,
    ofOldStyleDialog,
    ofNoDereferenceLinks,
    ofEnableIncludeNotify,
    ofEnableSizing,
    ofDontAddToRecent,
    ofForceShowHidden,
};
using TOpenOptions = Set<TOpenOption>;

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* AOwner);
    ~TOpenDialog() override;

    std::u16string InitialDir;
    // Added, after a ".", to a chosen name that has no extension.
    std::u16string DefaultExt;
    // Pairs of a display name and patterns: "PDF|*.PDF|All|*.*"; patterns of one entry are
    // separated by ";". Patterns match names ignoring case.
    std::u16string Filter;
    // 1-based index of the filter entry shown first.
    int FilterIndex = 1;
    // The whole set; assigning replaces it.
    TOpenOptions Options{ofHideReadOnly, ofEnableSizing};
    // The chosen file's full path after Execute; proposed again at the next showing.
    std::u16string FileName;
    // The dialog's caption; empty shows the toolkit's own.
    std::u16string Title;

    // Shows the dialog modally. True when the user chose a file; FileName then holds its path.
    bool Execute();

    // Where a chosen path that does not exist may really be: an existing file in the same folder
    // whose name differs only in the case of the extension that the dialog appended. Returns path
    // itself when it exists or no such file is there.
    static std::u16string ResolveExtensionCase(const std::u16string& path, const std::u16string& defaultExt);

    // How long the hidden dialog of the last showing is kept before it goes (see Execute). Tests
    // set it; 0 keeps it until the next showing or the component's end.
    int ReleaseDelayMs = 500;
    // True while the dialog of the last showing is still kept.
    bool Lingering() const noexcept;
    // Lets the kept dialog go now: this is when the toolkit writes what it remembers.
    void Release();

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

}  // namespace forms
