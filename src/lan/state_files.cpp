/*
 * Writes, reads and checks files of the state directory with POSIX calls, returning error text
 * built from strerror instead of throwing. write_private_file goes through a sibling .tmp file,
 * fsync and rename, so the final name holds either the old content or the whole new one.
 */
#include "lan/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qv::lan {

namespace {
std::string errno_text(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}
}  // namespace

std::optional<std::string> write_private_file(const std::filesystem::path& path,
                                              std::string_view content) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The 0600 mode applies only when open creates the file. A leftover .tmp keeps its own bits,
  // which is one reason the final chmod follows.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text("Cannot write", tmp, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A write interrupted by a signal before it wrote anything is retried, and a short write
      // just advances `done`.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errno_text("Cannot write", tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reach the disk before the rename publishes them, so a crash cannot leave a short file
  // under the final name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_text("Cannot write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_text("Cannot replace", path, err);
  }
  if (::chmod(path.c_str(), 0600) != 0) return errno_text("Cannot restrict", path, errno);
  return std::nullopt;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = errno_text("Cannot read", path, errno);
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "Cannot read " + path.string();
    return std::nullopt;
  }
  // An empty file yields an empty string, not nothing.
  return std::move(s).str();
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> prepare_state_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "Cannot create state directory " + dir.string() + ": " + ec.message();
  if (::chmod(dir.c_str(), 0700) != 0) return errno_text("Cannot restrict", dir, errno);
  return std::nullopt;
}

}  // namespace qv::lan
