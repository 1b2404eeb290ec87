// Whole-file replacement, writing and bounded reads (see file_io.h).
#include "output/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "model/run_error.h"

namespace bhs {
namespace {

// ---------------------------------------------------------------------------
// Interrupt clean-up list
//
// A signal handler can reach only process-wide storage, so the temporary names
// being written are kept here in fixed buffers. An entry is filled before it
// is marked active and marked inactive before it is reused.

constexpr std::size_t interrupt_slot_count = 16;
// A path must fit with its terminating NUL, so the longest name kept has 4095 bytes; a longer one
// gets no slot.
constexpr std::size_t interrupt_path_capacity = 4096;

struct InterruptSlot {
  // Read by `remove_interrupted_temporary_files` inside a signal handler, so it is a volatile
  // sig_atomic_t. Nonzero means `path` holds a whole, NUL-terminated name.
  volatile std::sig_atomic_t active;
  char path[interrupt_path_capacity];
};

// Zero-initialised as a namespace-scope array, so every slot starts inactive. Entries are taken
// and released by `FileReplacement::create`, `commit` and `abandon`.
InterruptSlot interrupt_slots[interrupt_slot_count];

// Enters a temporary file name; returns its slot, or -1 when the name cannot be
// kept (the file is then only removed by the ordinary error paths).
int enter_interrupt_slot(const std::string& path) {
  // Uses >= rather than >, because memcpy below also copies the NUL. A 4096-byte name would need
  // 4097 bytes.
  if (path.size() >= interrupt_path_capacity) return -1;
  for (std::size_t slot = 0; slot < interrupt_slot_count; ++slot) {
    if (interrupt_slots[slot].active) continue;
    // The name is copied only into an inactive slot, which a handler never reads. The fence after
    // it keeps the compiler from moving the flag store ahead of the copy.
    std::memcpy(interrupt_slots[slot].path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    interrupt_slots[slot].active = 1;
    return static_cast<int>(slot);
  }
  // All 16 slots are in use. The caller keeps -1, which `leave_interrupt_slot` ignores.
  return -1;
}

// Clears the flag first; the fence then orders it before any later memcpy into this slot. A
// handler running in between sees the slot inactive and skips it.
void leave_interrupt_slot(int slot) noexcept {
  if (slot < 0) return;
  interrupt_slots[slot].active = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Why the file of `status` (not a symbolic link) is not one of this run's,
// or "" for a regular file of this user with one link.
std::string status_not_ours(const struct stat& status) {
  // The result reads as a complete clause after "cannot open NAME: ", for example "it is a
  // directory, not a regular file".
  if (!S_ISREG(status.st_mode)) return std::string("it is ") + kind_of_file(status.st_mode) + ", not a regular file";
  // With st_nlink 2, the message is "it has 2 links (...)".
  if (status.st_nlink != 1) {
    return "it has " + std::to_string(status.st_nlink) +
           " links (another name of the same file, such as a hard-linked copy of the directory, would change "
           "with it)";
  }
  if (status.st_uid != ::geteuid()) return "it belongs to another user";
  return "";
}

// Closes `fd` at scope exit unless it is negative. Callers that keep the descriptor set `fd` to -1
// before returning.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Only these four errors get plain words. Any other errno falls back to the C library's text.
std::string file_error_reason(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return "the disk is full (no space left on the device)";
    case EDQUOT:
      return "the disk quota is used up";
    case EIO:
      return "the disk or file system reported an input/output error";
    case EFBIG:
      return "the file is larger than the file system allows";
    default:
      return std::strerror(error_number);
  }
}

void throw_file_error(std::string_view action, std::string_view name, int error_number) {
  throw RunError("cannot " + std::string(action) + " " + quoted(name) + ": " + file_error_reason(error_number));
}

// ---------------------------------------------------------------------------
// FileReplacement

FileReplacement::FileReplacement(std::string final_name)
    : final_name_(std::move(final_name)), temporary_name_(temporary_name_for(final_name_)) {}

FileReplacement::FileReplacement(std::string final_name, std::string temporary_name)
    : final_name_(std::move(final_name)), temporary_name_(std::move(temporary_name)) {}

// An uncommitted replacement removes its temporary file. `abandon` still does nothing if `create`
// never succeeded.
FileReplacement::~FileReplacement() {
  if (!committed_) abandon();
}

int FileReplacement::create() {
  const int descriptor = create_new_file(temporary_name_);
  if (descriptor < 0) return -1;
  created_ = true;
  // Resetting `committed_` lets a second `create` after a commit be removed again by the
  // destructor and `abandon`.
  committed_ = false;
  // May be -1 when the table is full or the name is too long; the file is then removed only by
  // `abandon` or the destructor.
  interrupt_entry_ = enter_interrupt_slot(temporary_name_);
  return descriptor;
}

void FileReplacement::commit(Durability durability) {
  if (::rename(temporary_name_.c_str(), final_name_.c_str()) != 0) {
    // errno is saved before `abandon`, because its unlink and fence could change it.
    const int error_number = errno;
    abandon();
    throw_file_error("complete", final_name_, error_number);
  }
  // The flags change only after a successful rename, because from then on the temporary name no
  // longer exists. A later `abandon`, the destructor or a signal handler must not unlink it, since
  // that name could by now be someone else's file.
  committed_ = true;
  created_ = false;
  leave_interrupt_slot(interrupt_entry_);
  interrupt_entry_ = -1;
  if (durability == Durability::synced) {
    const std::size_t slash = final_name_.rfind('/');
    // Worked cases: "out/a.csv" gives "out", "/a.csv" gives "/", and "a.csv" gives ".".
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : final_name_.substr(0, slash));
    // Opening or syncing the directory may fail; that is not reported, and the rename has already
    // happened either way.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
}

void FileReplacement::abandon() noexcept {
  // Returns early when `create` never got the name. This keeps an entry that was already in the
  // way from being unlinked.
  if (committed_ || !created_) return;
  created_ = false;
  ::unlink(temporary_name_.c_str());
  leave_interrupt_slot(interrupt_entry_);
  interrupt_entry_ = -1;
}

// Clears only `committed_`. `created_` stays false until the next `create` succeeds.
void FileReplacement::begin_next_version() {
  if (!committed_) return;
  committed_ = false;
}

int copy_whole_file(int source, FileReplacement& destination, std::span<std::byte> buffer) noexcept {
  // When `create` fails, `output.fd` is -1 and the destructor closes nothing; errno is still the
  // one from `open`.
  Descriptor output{destination.create()};
  if (output.fd < 0) return errno;
  // The kernel copies without the bytes passing through the process (or
  // shares the blocks, on file systems that can); where it cannot between
  // these two files, the copy goes on through the buffer from where it is.
  bool kernel_copy = true;
  off_t offset = 0;
  for (;;) {
    if (kernel_copy) {
      // `offset` advances the source; nullptr makes the destination advance by its own file
      // position. That is why the buffered writes below continue right after the bytes the kernel
      // already copied.
      const ssize_t n = ::copy_file_range(source, &offset, output.fd, nullptr, std::size_t(1) << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These four errors mean the kernel cannot copy between these two files. The loop then falls
      // back to `pread` from `offset` on this and every later round.
      if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      kernel_copy = false;
    }
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // `pread` does not move the source's position, so `offset` alone tracks the progress.
    offset += n;
    // `write` may accept fewer bytes than asked. For example, with n = 8192 and a first write of
    // 5000, the loop sends the remaining 3192.
    for (std::size_t written = 0; written < static_cast<std::size_t>(n);) {
      const ssize_t m = ::write(output.fd, buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (m < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += static_cast<std::size_t>(m);
    }
  }
  // `fd` is taken from the guard before closing, so the destructor does not close it a second
  // time.
  const int descriptor = output.fd;
  output.fd = -1;
  return ::close(descriptor) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// Creating and opening files for writing

bool is_stale_temporary_file(const std::string& path) noexcept {
  // lstat inspects the entry itself, so a symbolic link is never a regular file here.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         status.st_nlink == 1;
}

int create_new_file(const std::string& path) noexcept {
  constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0644);
  // unlink removes the entry itself: had it become a link meanwhile, the
  // link goes, never the file it leads to, and the second create is again
  // exclusive.
  if (fd < 0 && errno == EEXIST && is_stale_temporary_file(path) && ::unlink(path.c_str()) == 0) {
    // The same exclusive flags are used again. If another entry took the name after the unlink,
    // this open also fails with EEXIST.
    fd = ::open(path.c_str(), flags, 0644);
  }
  return fd;
}

std::string kind_in_the_way(const std::string& path, bool links_allowed) {
  struct stat status {};
  // A failed lstat (such as a missing name) also yields "".
  if (::lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return "";
  if (S_ISLNK(status.st_mode)) return links_allowed ? "" : "a symbolic link";
  return kind_of_file(status.st_mode);
}

std::string entry_not_ours(const std::string& path, bool links_allowed) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "";
  if (S_ISLNK(status.st_mode)) return links_allowed ? "" : "it is a symbolic link, which a run never writes through";
  return status_not_ours(status);
}

std::string temporary_name_in_the_way(const std::string& path) {
  struct stat status {};
  // A stale temporary file reads as free because `create_new_file` removes it.
  if (::lstat(path.c_str(), &status) != 0 || is_stale_temporary_file(path)) return "";
  if (S_ISLNK(status.st_mode)) return "it is a symbolic link, which a run never writes through";
  if (!S_ISREG(status.st_mode)) return std::string("it is ") + kind_of_file(status.st_mode);
  return "it is a file that no run of this user left (another owner, or more than one link to it)";
}

int open_in_place(const std::string& path, const std::string& name, bool empty_it) {
  // O_NONBLOCK keeps a FIFO without a reader from blocking the open. O_NOCTTY keeps a terminal
  // from becoming the controlling terminal. O_TRUNC is left out so nothing is emptied before the
  // checks below.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (empty_it ? 0 : O_APPEND);
  const auto refuse = [&name](const std::string& kind) {
    throw RunError("cannot open " + quoted(name) + ": it is " + kind + ", not a regular file");
  };
  Descriptor file{::open(path.c_str(), flags, 0644)};
  if (file.fd < 0) {
    const int error_number = errno;
    // Turns errors such as ELOOP from O_NOFOLLOW on a link, or EISDIR on a directory, into "a
    // symbolic link" or "a directory".
    const std::string kind = kind_in_the_way(path, false);
    if (!kind.empty()) refuse(kind);
    throw_file_error("open", name, error_number);
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) throw_file_error("open", name, errno);
  if (!S_ISREG(status.st_mode)) refuse(kind_of_file(status.st_mode));
  // Written in place, a file with another name would change under that name
  // too: only a file of this user with one link is written.
  const std::string not_ours = status_not_ours(status);
  if (!not_ours.empty()) throw RunError("cannot open " + quoted(name) + ": " + not_ours);
  // Clears O_NONBLOCK and keeps O_APPEND only when appending. The file is emptied only now, after
  // it passed the regular-file, owner and link checks.
  if (::fcntl(file.fd, F_SETFL, flags & O_APPEND) != 0 || (empty_it && ::ftruncate(file.fd, 0) != 0)) {
    throw_file_error("open", name, errno);
  }
  const int descriptor = file.fd;
  file.fd = -1;
  return descriptor;
}

// ---------------------------------------------------------------------------
// FileWriter

bool FileWriter::take(int descriptor, const std::string& name) {
  // Any earlier file is closed first, and its unwritten buffer is dropped.
  discard();
  descriptor_ = descriptor;
  if (descriptor_ < 0) return false;
  name_ = name;
  buffer_.clear();
  return true;
}

bool FileWriter::open_new(FileReplacement& replacement, const std::string& name) {
  const int descriptor = replacement.create();
  // EEXIST remains only when the entry under the temporary name is not one `create_new_file` would
  // remove.
  if (descriptor < 0 && errno == EEXIST) {
    const std::string& path = replacement.temporary_name();
    const std::string reason = temporary_name_in_the_way(path);
    throw RunError("cannot create the temporary file " + quoted(path) + " for " + quoted(name) + ": " +
                   (reason.empty() ? file_error_reason(EEXIST) : reason) + "; it is left as it is");
  }
  return take(descriptor, name);
}

bool FileWriter::open_in_place(const std::string& path, const std::string& name) {
  return take(bhs::open_in_place(path, name, true), name);
}

bool FileWriter::open_end(const std::string& path, const std::string& name) {
  return take(bhs::open_in_place(path, name, false), name);
}

void FileWriter::fail(int error_number) {
  // Closing before throwing drops the buffered bytes, so `close` or the destructor never retries
  // them.
  discard();
  throw_file_error("write", name_, error_number);
}

void FileWriter::put(const void* bytes, std::size_t count) {
  const auto* byte = static_cast<const char*>(bytes);
  while (count > 0) {
    // Flushes only a full buffer, so it never grows past the capacity reserved in the constructor.
    // For example, with 65000 of 65536 bytes used, putting 1000 appends 536, flushes, then appends
    // 464.
    if (buffer_.size() == capacity_) flush();
    const std::size_t part = std::min(count, capacity_ - buffer_.size());
    buffer_.append(byte, part);
    byte += part;
    count -= part;
  }
}

void FileWriter::flush() {
  std::size_t written = 0;
  while (written < buffer_.size()) {
    const ssize_t count = ::write(descriptor_, buffer_.data() + written, buffer_.size() - written);
    if (count < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, so the loop cannot spin.
    if (count <= 0) fail(count < 0 ? errno : EIO);
    written += static_cast<std::size_t>(count);
  }
  buffer_.clear();
}

void FileWriter::sync() {
  flush();
  if (::fsync(descriptor_) != 0) fail(errno);
}

void FileWriter::close() {
  if (descriptor_ < 0) return;
  flush();
  const int descriptor = descriptor_;
  // The writer counts as closed before `close` runs, so a failing close is not followed by a
  // second one from `discard`.
  descriptor_ = -1;
  if (::close(descriptor) != 0) throw_file_error("write", name_, errno);
}

void FileWriter::discard() noexcept {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  buffer_.clear();
}

// ---------------------------------------------------------------------------
// Reading with a bound

std::string read_bounded_file(const std::string& name, std::size_t max_size, std::string_view what) {
  // Opening without waiting means a FIFO returns at once; the fstat below then refuses it.
  const Descriptor input{::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (input.fd < 0) throw RunError("cannot open " + quoted(name) + ": " + std::strerror(errno));
  const auto refuse = [&name](const std::string& problem) {
    throw RunError("cannot read " + quoted(name) + ": " + problem);
  };
  struct stat status {};
  if (::fstat(input.fd, &status) != 0) refuse(file_error_reason(errno));
  if (!S_ISREG(status.st_mode)) refuse(std::string("it is ") + kind_of_file(status.st_mode) + ", not a regular file");
  // Built once and used for the size check before reading, the overflow check while reading and
  // the final check.
  const std::string too_large =
      "it is larger than " + std::to_string(max_size) + " bytes, far beyond any " + std::string(what);
  if (static_cast<std::size_t>(status.st_size) > max_size) refuse(too_large);

  // One byte more than the size found tells a file that grew meanwhile.
  std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    // The buffer is full. For example, st_size 10 gives 11 bytes; a file that grew fills them and
    // the buffer doubles to 22, but never beyond max_size + 1.
    if (size == bytes.size()) {
      if (bytes.size() > max_size) refuse(too_large);
      bytes.resize(std::min(max_size + 1, 2 * bytes.size()));
    }
    const ssize_t n = ::read(input.fd, bytes.data() + size, bytes.size() - size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(file_error_reason(errno));
    }
    size += static_cast<std::size_t>(n);
  }
  // Catches growth past the bound when the last read filled exactly max_size + 1 bytes.
  if (size > max_size) refuse(too_large);
  bytes.resize(size);
  return bytes;
}

// ---------------------------------------------------------------------------
// Interrupted runs

void remove_interrupted_temporary_files() noexcept {
  for (InterruptSlot& slot : interrupt_slots) {
    // Only active slots are read, and their names are complete; unlink is one of the calls allowed
    // in a signal handler.
    if (slot.active) unlink(slot.path);
  }
}

}  // namespace bhs
