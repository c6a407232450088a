// Files as the operating system gives them: whole-record transfers at a
// position, advisory locks, creation that never replaces, and directory
// listings. The casino's host-file and configuration modules sit on these.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How long a move waits for another node's lock on a shared file. A node
// holds one for a read-modify-write of a few hundred bytes and a sync; a
// lock held longer is held by something that is not a node doing its work.
constexpr int file_lock_bound_ms = 2000;

// Opens an existing regular file; never creates or truncates one, and never
// follows a symbolic link in the file's own place (one in the directories
// above it is followed). -1 on failure. seen, when given, gets the file's
// stat as the open found it.
int file_open_existing(const std::string& path, bool writable, struct stat* seen = nullptr);
// Opens an existing regular file for reading only, through a link too.
int file_open_to_read(const std::string& path);
// True when the name holds a regular file that opens for reading, not
// through a symbolic link in its own place: a directory or a FIFO under that
// name cannot be read as a record file, and the record files are never
// opened through a link.
bool file_is_regular_readable(const std::string& path);
// True when the name itself holds a regular file (not through a link),
// whether or not it may be opened.
bool file_is_regular(const std::string& path);
// True when anything at all has that name (a dangling link too).
bool file_name_taken(const std::string& path);
// Creates a new file for writing, with the group and bits of the casino's
// shared files (platform/shared_files.h); fails when the name is taken. -1
// on failure.
int file_create_new(const std::string& path);
void file_close(int fd);

// Reads up to count bytes at offset, going on after short reads; the bytes
// read (fewer at the end of the file), or -1 when the read failed at once.
long file_read_at(int fd, void* buffer, std::size_t count, std::int64_t offset);
// One read of up to count bytes (an interrupted one is retried): for a
// reader that takes a short read of a regular file as its end.
long file_read_once(int fd, void* buffer, std::size_t count, std::int64_t offset);
// Writes all count bytes at offset; false when any of it could not be written.
bool file_write_at(int fd, const void* buffer, std::size_t count, std::int64_t offset);
// Gives the bytes count from offset their blocks on the disk without
// changing the file's length, so a write there cannot then fail half way
// for want of space. True when reserved, or when the file system cannot
// reserve (the write is then the only test); false when there is no room.
bool file_reserve(int fd, std::int64_t offset, std::size_t count);
// Replaces the count bytes at offset, which now hold old_bytes, with bytes,
// so that they land whole or not at all as far as the file system allows:
// their blocks are reserved first, the write reaches the disk before true
// is returned, and a write that fails all the same puts old_bytes back over
// whatever part of it landed.
bool file_replace_at(int fd, const void* bytes, const void* old_bytes, std::size_t count, std::int64_t offset);
// The file's length in bytes, or -1.
std::int64_t file_size(int fd);
// Data written so far reaches the disk.
bool file_sync(int fd);

// Waits for a lock on the whole file (exclusive, or shared for readers), but
// never longer than bound_ms, and not at all once the caller has hung up (a
// SIGHUP, or the link's carrier gone) or the door was asked to end: whoever
// holds the lock cannot hold the door.
enum class LockWait { locked, busy, ended, failed };
LockWait file_lock(int fd, bool exclusive, int bound_ms = file_lock_bound_ms);

enum class LinkResult { made, name_taken, failed };
// Gives the file at from a second name to; never replaces an existing to.
LinkResult file_link(const std::string& from, const std::string& to);
// Moves from to to, replacing to; atomic on one file system.
bool file_rename(const std::string& from, const std::string& to);
void file_remove(const std::string& path);

bool directory_exists(const std::string& path);
// Creates the directory and any missing parents; true when it exists after.
bool directory_create(const std::string& path);
// The names in a directory (not "." or ".."); empty when it cannot be read.
std::vector<std::string> directory_names(const std::string& path);
// The directory's entries (a new or renamed file) reach the disk.
void directory_sync(const std::string& path);

// This process's id, for names of temporary files.
long file_process_id();
// The name a new file is written under before it gets path: beside it, and
// this process's own.
std::string file_temp_name(const std::string& path);

enum class CreateResult {
    made,          // the file is there, whole, under its name
    name_taken,    // something already had the name; it was left alone
    not_created,   // no file can be made in the directory
    write_failed,  // the bytes could not be written whole; nothing is left behind
    not_named,     // written, but the file could not be given its name
};
// Makes a new file holding bytes, never half of it and never over another:
// the bytes are written and synced under file_temp_name(path) first and
// only then given the name (by a hard link, or by a rename on a file system
// without them), so another process finds either no file or the whole one.
CreateResult file_create_whole(const std::string& path, const void* bytes, std::size_t count);
