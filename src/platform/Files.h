#pragma once
// Writing a small state file (the chat ID, a token) so that it survives a crash and so that it
// lands where the administrator put it: a symbolic link to the real file, or a single file
// bind-mounted into a container, is written through rather than replaced.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace carwatch::files {

// Replaces the whole content of `path` with `text`, fsynced, through any symbolic links to the
// file they name. Where the file can be replaced by rename (a temporary file with a name of its
// own beside it, then the directory fsynced), a crash at any moment leaves the old or the new
// content. Where it cannot (a single bind-mounted file, a directory the process may not change),
// the file is written in place: new content over the old, then cut to length. The new content is
// first put whole beside it (its `inPlaceCopy`, by rename) and stays there until the file itself
// is whole, so a crash or a full disk in the middle leaves a readable copy that `readBack` takes.
// Only in a directory where no file at all can be made is the in-place write bare. New files get
// `mode` (less the umask). Throws std::runtime_error with a description (paths and the system's
// reason, never the content) on failure; the old content is then untouched unless the in-place
// write itself failed.
void writeDurably(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

// Where an in-place write of the file `path` names keeps the new content until it is whole.
std::filesystem::path inPlaceCopy(const std::filesystem::path& path);

// What a reader at start takes: the copy an interrupted in-place write left, when there is one and
// `usable` accepts it (it is then the newest whole content), otherwise the file's own content.
// Nothing when the file does not exist. Throws std::runtime_error when it cannot be read.
std::optional<std::string> readBack(const std::filesystem::path& path,
                                    const std::function<bool(std::string_view)>& usable);

// One process at a time in a working directory: an exclusive lock (flock) on `path`, held until
// the process ends. False when another process holds it. When the lock file can be neither made
// nor opened (a read-only directory around bind-mounted state files), true after nothing: such a
// directory cannot hold two writers' files anyway. Throws std::runtime_error on other failures.
bool lockForThisProcess(const std::filesystem::path& path);

// A whole file's bytes; nothing when it cannot be opened or read (errno says why).
std::optional<std::string> readText(const std::filesystem::path& path);

namespace detail {
// The rename steps, replaceable so that tests can stand in for a bind-mounted file (EBUSY) or a
// directory the process may not change, which they cannot arrange without privileges, or stop
// the write between its steps as a crash would. Called for the file, then, when that fails, for
// its in-place copy.
using RenameStep = int (*)(const char* from, const char* to);
void writeDurably(const std::filesystem::path& path, std::string_view text, mode_t mode,
                  RenameStep rename);
}  // namespace detail

}  // namespace carwatch::files
