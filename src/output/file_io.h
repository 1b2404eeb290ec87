// How the files of a run are written and read safely: a file replaced only
// when its new version is whole (written under a temporary name, then
// renamed), files written straight to their descriptor with every failure
// reported, and files read whole with a bound.
//
// Every subsystem that writes a file goes through these helpers, so the
// promise holds for all of them: a fault (full disk, I/O error, kill) leaves
// each file either whole in its new version or as it was.
//
// Process-wide state: the temporary names being written are kept in a small
// table of fixed buffers, the only storage a signal handler can reach; the
// driver's handlers (driver/process_life.h) remove them through
// `remove_interrupted_temporary_files`. Nothing else here is global.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "model/run_files.h"

namespace bhs {

// ---------------------------------------------------------------------------
// Replacing a file only when its new version is whole

// Whether `commit` also makes the rename durable (syncs the directory).
enum class Durability { when_the_system_writes, synced };

// A file written under its temporary name and renamed over its final name by
// `commit`. Until then the final name keeps its old file (or none); the
// temporary file, made by `create` as a new file, is removed by `abandon`, by
// the destructor of an uncommitted replacement and by the interrupt handlers;
// a name `create` did not get (a link or another file in the way) is never
// removed. The writer writes, flushes and closes the file itself (through a
// descriptor or a library).
class FileReplacement {
 public:
  explicit FileReplacement(std::string final_name);
  // With a temporary name of the writer's choosing.
  FileReplacement(std::string final_name, std::string temporary_name);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  const std::string& final_name() const { return final_name_; }
  const std::string& temporary_name() const { return temporary_name_; }
  bool committed() const { return committed_; }

  // Creates the temporary file (`create_new_file`) and returns its descriptor,
  // open for reading and writing; -1 with errno set when the name is not free.
  int create();

  // Renames the whole temporary file over the final name. Throws RunError
  // "cannot complete NAME: reason" after removing the temporary file.
  void commit(Durability durability = Durability::when_the_system_writes);
  // Removes the temporary file (the final name keeps its old file).
  void abandon() noexcept;
  // After a commit: the temporary name is written again, for the next
  // version of the file, and is once more removed by `abandon`, by the
  // destructor and by the interrupt handlers until the next commit.
  void begin_next_version();

 private:
  std::string final_name_;
  std::string temporary_name_;
  int interrupt_entry_ = -1;
  bool created_ = false;  // the temporary file is this object's, made by `create`
  bool committed_ = false;
};

// Creates `path` as a new regular file for writing and returns its descriptor,
// or -1 with errno set. The name must be free: an existing entry is never
// opened, and a symbolic link there is never followed (O_CREAT | O_EXCL |
// O_NOFOLLOW). The one entry taken away first is a stale temporary file that
// an earlier run of this user left (`is_stale_temporary_file`).
int create_new_file(const std::string& path) noexcept;

// True when `path` is a regular file of this user with no other link, as an
// interrupted run leaves its temporary file; never true for a symbolic link.
bool is_stale_temporary_file(const std::string& path) noexcept;

// Why `path` cannot be taken as a temporary name, in words ("it is a
// symbolic link, which is never written through"), or "" when it is free or a
// stale temporary file that is removed.
std::string temporary_name_in_the_way(const std::string& path);

// Opens `path` (shown as `name`) for writing in place, emptied when
// `empty_it`, and returns its descriptor. It is opened without waiting (a FIFO
// in its place never blocks the run) and without following a symbolic link,
// and must be a regular file; a missing file is created. Throws RunError
// "cannot open NAME: it is a FIFO, not a regular file" and the like.
int open_in_place(const std::string& path, const std::string& name, bool empty_it);

// What `path` is when it is there but not a regular file ("a directory", "a
// FIFO", "a symbolic link"), or "" for a regular or missing file.
std::string kind_in_the_way(const std::string& path, bool links_allowed);

// Why the entry at `path` is not a file of this run's to replace or rewrite,
// in words ("it is a character device", "it has 2 links: ... another name of
// the same file", "it belongs to another user"), or "" when the name is free
// or holds a regular file of this user with no other link. With
// `links_allowed` a symbolic link passes: a file replaced by rename replaces
// the link itself, never the file it leads to.
std::string entry_not_ours(const std::string& path, bool links_allowed);

// A file written through a buffer straight to its descriptor: every byte
// reaches the file by the system's write, whose failures are reported at once
// with the file's name. `open_new` creates a new file under a free name
// (`create_new_file`), `open_in_place` empties a regular file or makes it,
// `open_end` keeps a regular file (or makes it) and writes at its end.
class FileWriter {
 public:
  // The buffer is made here, once: opening and writing allocate nothing.
  explicit FileWriter(std::size_t buffer_capacity = std::size_t(1) << 16) : capacity_(buffer_capacity) {
    buffer_.reserve(capacity_);
  }
  ~FileWriter() { discard(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Open `path`, shown as `name` in messages; false (with errno set) when it
  // cannot be opened. `open_new` creates the temporary file of `replacement`
  // and throws RunError saying what is in the way when its name is taken.
  bool open_new(FileReplacement& replacement, const std::string& name);
  bool open_in_place(const std::string& path, const std::string& name);
  bool open_end(const std::string& path, const std::string& name);
  bool is_open() const { return descriptor_ >= 0; }
  const std::string& name() const { return name_; }

  void put(const void* bytes, std::size_t count);
  void put(std::string_view text) { put(text.data(), text.size()); }
  // Writes out the buffer; `sync` also waits until the file is on the disk.
  void flush();
  void sync();
  // Flushes and closes; throws RunError "cannot write NAME: reason".
  void close();
  // Closes without writing out the buffer (after a failure).
  void discard() noexcept;

 private:
  bool take(int descriptor, const std::string& name);
  [[noreturn]] void fail(int error_number);

  std::size_t capacity_;
  std::string buffer_;
  std::string name_;
  int descriptor_ = -1;
};

// The cause of a failed file operation in words a user can act on ("the
// disk is full" for ENOSPC), the system's text for the rarer ones.
std::string file_error_reason(int error_number);

// Throws RunError "cannot ACTION NAME: the reason of error_number", with the
// reasons a user can act on in plain words ("the disk is full").
[[noreturn]] void throw_file_error(std::string_view action, std::string_view name, int error_number);

// Copies the file open as `source` whole, from its first byte, into the
// temporary file of `destination`, which it creates, by the kernel's copy where the file
// system offers it and through `buffer` otherwise. Returns 0, or the system's
// error number of the step that failed.
int copy_whole_file(int source, FileReplacement& destination, std::span<std::byte> buffer) noexcept;

// ---------------------------------------------------------------------------
// Reading with a bound

// Reads file `name` whole. It is opened without waiting (a FIFO with no writer
// does not block) and must be a regular file of at most `max_size` bytes;
// anything else throws RunError naming the file and what it is instead
// ("a directory", "a FIFO", "larger than N bytes, far beyond any `what`"). A
// missing file throws a RunError whose text ends in the system's "No such
// file or directory".
std::string read_bounded_file(const std::string& name, std::size_t max_size, std::string_view what);

// Removes the temporary files being written. Safe in a signal handler.
void remove_interrupted_temporary_files() noexcept;

}  // namespace bhs
