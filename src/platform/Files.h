#pragma once
// Writing a small state file (the chat ID, a token) so that it survives a crash and so that it
// lands where the administrator put it: a symbolic link to the real file, or a single file
// bind-mounted into a container, is written through rather than replaced.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace carwatch::files {

// Replaces the whole content of `path` with `text`, fsynced, through any symbolic links to the
// file they name. Where the file can be replaced by rename (a temporary file beside it, then the
// directory fsynced), a crash at any moment leaves the old or the new content. Where it cannot
// (a single bind-mounted file, a directory the process may not write), the file is written in
// place: new content over the old, then cut to length; a crash in that short moment can leave
// the new content followed by the old one's tail. New files get `mode` (less the umask). Throws
// std::runtime_error with a description (paths and the system's reason, never the content) on
// failure; the old content is then untouched unless the in-place write itself failed.
void writeDurably(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

namespace detail {
// The rename step, replaceable so that tests can stand in for a bind-mounted file (EBUSY) or a
// directory the process may not change, which they cannot arrange without privileges.
using RenameStep = int (*)(const char* from, const char* to);
void writeDurably(const std::filesystem::path& path, std::string_view text, mode_t mode,
                  RenameStep rename);
}  // namespace detail

}  // namespace carwatch::files
