#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace carwatch::files {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// The file that `path` names once every symbolic link on its last component is followed; the
// target of a dangling link is the file to be made.
fs::path followLinks(fs::path path) {
  constexpr int maxLinks = 40;  // as the kernel's own limit: a loop, not a real chain
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      fail("cannot look at " + path.string(), errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (links == maxLinks) fail("cannot follow " + path.string(), ELOOP);
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) fail("cannot read the link " + path.string(), ec.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

// Returns 0, or the errno of the failed write.
int writeAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Failures of making the temporary file or of the rename that say the file cannot be replaced,
// though it may well be writable where it is: a file bind-mounted on its own (EBUSY, or EXDEV
// from some container runtimes), a directory the process may not write, an immutable one, or a
// read-only mount around a writable file.
bool replacingImpossible(int error) {
  return error == EBUSY || error == EXDEV || error == EACCES || error == EPERM || error == EROFS;
}

// The new content goes over the old before the file is cut to its length, so the file is never
// empty or shorter than the new content on the way.
void writeInPlace(const fs::path& file, std::string_view text, mode_t mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + file.string(), errno);
  int error = writeAll(fd, text);
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("cannot write " + file.string() + " in place", error);
}

// A name no other writer uses (the service and `carwatch login` may write at once; so may two
// writes of one process), so that none deletes or renames another's half-written file.
fs::path temporaryName(const fs::path& file) {
  static std::uint64_t made = 0;
  return file.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".tmp";
}

// Where an in-place write of `file` (links already followed) keeps the new content meanwhile.
fs::path copyBeside(const fs::path& file) { return file.string() + ".new"; }

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) fail("cannot open " + file.string(), errno);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) fail("cannot read " + file.string(), EIO);
  return content.str();
}

}  // namespace

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

namespace {

void syncDirectory(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // Some file systems refuse to sync a directory; the rename has happened all the same.
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void writeDurably(const fs::path& path, std::string_view text, mode_t mode) {
  detail::writeDurably(path, text, mode,
                       [](const char* from, const char* to) { return ::rename(from, to); });
}

fs::path inPlaceCopy(const fs::path& path) { return copyBeside(followLinks(path)); }

std::optional<std::string> readBack(const fs::path& path,
                                    const std::function<bool(std::string_view)>& usable) {
  const fs::path file = followLinks(path);
  const fs::path copy = copyBeside(file);
  std::error_code ec;
  if (fs::exists(copy, ec)) {
    try {
      if (std::string content = readWhole(copy); usable(content)) return content;
    } catch (const std::runtime_error&) {
      // A copy that cannot be read is no better than none: the file's own content decides.
    }
  }
  if (!fs::exists(file, ec)) {
    if (ec) fail("cannot look at " + file.string(), ec.value());
    return std::nullopt;
  }
  return readWhole(file);
}

bool lockForThisProcess(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM || errno == ENOENT) return true;
    fail("cannot open " + path.string(), errno);
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    fail("cannot lock " + path.string(), error);
  }
  // The descriptor stays open, and the lock held, for the rest of the process.
  return true;
}

void detail::writeDurably(const fs::path& path, std::string_view text, mode_t mode,
                          RenameStep rename) {
  const fs::path file = followLinks(path);
  const fs::path copy = copyBeside(file);
  const fs::path tmp = temporaryName(file);
  // O_EXCL: the file is made afresh with `mode`, never an old file's mode or a link planted
  // under its name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (!replacingImpossible(errno)) fail("cannot create " + tmp.string(), errno);
    // No file can be made beside it: the in-place write is the only way left to keep the text.
    writeInPlace(file, text, mode);
    return;
  }
  int error = writeAll(fd, text);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    fail("cannot write " + tmp.string(), error);
  }
  if (rename(tmp.c_str(), file.c_str()) == 0) {
    // A copy from an earlier interrupted write is older than what the file now holds.
    ::unlink(copy.c_str());
    syncDirectory(file);
    return;
  }
  error = errno;
  if (!replacingImpossible(error)) {
    ::unlink(tmp.c_str());
    fail("cannot replace " + file.string(), error);
  }
  const bool copied = rename(tmp.c_str(), copy.c_str()) == 0;
  if (copied) {
    syncDirectory(copy);
  } else {
    ::unlink(tmp.c_str());
  }
  writeInPlace(file, text, mode);
  if (copied) {
    ::unlink(copy.c_str());
    syncDirectory(copy);
  }
}

}  // namespace carwatch::files
