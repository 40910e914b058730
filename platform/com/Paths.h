// SPDX-License-Identifier: AGPL-3.0-or-later
// Paths that cross to another process: a serving process resolves nothing against its own
// folder, which is not the caller's, so the caller's side makes a path absolute before it goes.
#pragma once

#include <string>

namespace com {

// `path` as an absolute, lexically normal path: a relative path is taken from the current folder,
// "~" and "~/..." from HOME, and a file:// URI (with an empty host or localhost) becomes its path,
// %-escapes decoded. Anything else (another host's URI, a URI with an escaped NUL, an empty path)
// stays as it is, for the receiver to refuse.
std::string AbsolutePath(const std::string& path);

}  // namespace com
