// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A document's changes and its saving, as the automation objects ask for them. Every argument is
// checked against the document before anything changes, each with an error naming it; a change
// answers the document that shows it, which the session then shows in place of the old one.
//
// A save never puts the file as it was at risk: it writes a new file beside the target, syncs it,
// renames it over the target and syncs the folder, so that a crash, a kill or a full disk leaves
// either the old file or the new one there, whole. A temporary file that a killed server left
// behind is named in a journal of its own and removed at the next server's start.

#include "server/document/DocumentFile.h"
#include "server/document/DocumentServices.h"
#include "server/document/ServerError.h"
#include "server/engine/DocumentEdit.h"
#include "server/engine/Result.h"

#include <QString>

#include <memory>

namespace folio::server {

// The document after `change`, or why it cannot be made. `file` is not touched.
Result<std::shared_ptr<DocumentFile>, ServerError> editDocument(DocumentServices& services, const DocumentFile& file,
                                                                const DocumentEdit& change);

// Where page `page` of the document before `change` is after it, so that a view goes on showing
// the page it showed: held to the pages there are, and the page after a deleted range for a page
// deleted.
int followPage(const DocumentEdit& change, int page, int pageCount);

struct SaveRequest {
    QString path; // empty: the document's own file
    int type = 0; // the kSave* bits of Imports/Folio_Codes.h
};

// Saves the document; on success, unless the request asked for a copy, the document's file is the
// one written (its path, and the changed flag cleared).
Result<Done, ServerError> saveDocument(DocumentFile& file, const SaveRequest& request);

// Removes the temporary files of saves that did not finish (a server killed during one), as the
// journal names them. Called once as the server starts.
void removeUnfinishedSaves();

} // namespace folio::server
