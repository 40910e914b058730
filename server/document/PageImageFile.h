// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A page of a document as a PNG file, for a host's thumbnails or a host without a window: the page
// drawn at a width, written beside its target and renamed over it, so that whoever reads the path
// finds the whole picture or what was there before, never a part of it.

#include "server/document/DocumentFile.h"
#include "server/document/ServerError.h"
#include "server/engine/Engine.h"
#include "server/engine/Result.h"

#include <QString>

namespace folio::server {

// Widths a picture may have, in pixels; its height follows from the page's proportions and is held
// to kMaxPageImageSide as well.
inline constexpr int kMaxPageImageSide = 16384;

// Draws `page` (0-based) of `file` `width` pixels wide and writes it as a PNG file to `path`, an
// absolute path. Runs on any thread.
Result<Done, ServerError> writePageImage(Engine& engine, const DocumentFile& file, int page, int width, const QString& path);

} // namespace folio::server
