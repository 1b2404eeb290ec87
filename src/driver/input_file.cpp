// The input file read whole, with a bound on its size and its kind (see
// input_file.h). Opening with O_NONBLOCK makes a FIFO with no writer open at
// once instead of waiting for one; the file type is checked on the open
// descriptor, so nothing is ever read from a stream that has no end.
#include "driver/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/run_error.h"

namespace bhs {
namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

[[noreturn]] void refuse(const std::string& name, const std::string& problem) {
  throw RunError("cannot read " + quoted(name) + ": " + problem);
}

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string read_input_file(const std::string& name) {
  const Descriptor input{::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (input.fd < 0) throw RunError("cannot open " + quoted(name) + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(input.fd, &status) != 0) refuse(name, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) {
    refuse(name, std::string("it is ") + kind_of_file(status.st_mode) + ", not a regular file");
  }
  const std::string too_large =
      "it is larger than " + std::to_string(max_input_size) + " bytes, far beyond any input file";
  if (status.st_size > static_cast<off_t>(max_input_size)) refuse(name, too_large);

  // One byte more than the bound tells a file that grew past it.
  std::string bytes(max_input_size + 1, '\0');
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t n = ::read(input.fd, bytes.data() + size, bytes.size() - size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(name, std::strerror(errno));
    }
    size += static_cast<std::size_t>(n);
  }
  if (size > max_input_size) refuse(name, too_large);
  bytes.resize(size);
  return bytes;
}

}  // namespace bhs
