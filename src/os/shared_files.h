// Who may use the casino's own files: whoever may write PLAYER.DAT.
//
// BBS packages, the host game, the sysop's local test and the telnet
// launcher often run as different users who share a group. Every file and
// folder the casino creates next to the host game's files (DODODE.CFG,
// DODODE.LOG, the run area .dodode/ and what is in it) takes PLAYER.DAT's
// group, and read and write for each class (owner, group, others) that may
// write PLAYER.DAT, nothing for the rest: whoever may write PLAYER.DAT can
// change every character's gold already, and nobody else gains anything
// from the casino's files, not even a lock to hold. The control socket lets
// in the same people.
//
// Every decision here is made from what the kernel itself says: the mode,
// owner and group of the files, and the user id and groups of whoever is
// judged (this process's own from getgroups, a socket peer's from
// SO_PEERCRED and SO_PEERGROUPS). Nothing is looked up by name: the door is
// a static program, where a user or group database lookup would load the
// system's shared name-service modules at run time. The door, dodode-tool
// check and the tool's character test all ask these same questions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Someone whose use of the files is judged: user id, primary group and
// supplementary groups (a view: the groups stay the giver's).
struct FileUser {
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    std::size_t group_count = 0;
    bool groups_unasked = false;  // this process: gid and groups asked of the kernel when first judged
};

// This process, as the kernel sees it (effective ids, asked once; its groups
// only when a group is first judged).
FileUser shared_files_self();
// The process at the other end of a connected local socket, from the
// kernel's record of it at connect time; false when the kernel gives none.
bool shared_files_socket_peer(int fd, FileUser& peer);
bool file_user_in_group(const FileUser& u, gid_t group);

// What the kernel would let the user do with a file of that owner, group
// and mode (no access control lists): read 4, write 2, enter/run 1.
constexpr int file_may_read = 4, file_may_write = 2, file_may_enter = 1;
int shared_file_access(const struct stat& st, const FileUser& u);

// Takes the model from the file at player_file (PLAYER.DAT). Until it is
// set (or when it cannot be read), new files keep the process's own modes.
void shared_files_set_model(const std::string& player_file);
// The same from PLAYER.DAT's stat as its opener already has it.
void shared_files_set_model(const struct stat& player_file);
bool shared_files_model_known();
// PLAYER.DAT's group, the one every new file of the casino is given.
gid_t shared_files_model_group();
// The permission bits a new file (or folder) gets under the model.
mode_t shared_file_mode(bool directory);

// True when the user may use the casino's files: root, or whoever the
// kernel lets write PLAYER.DAT. Without a model only root.
bool shared_file_user_may_use(const FileUser& u);
// True when an existing file or folder gives nobody more than the model
// does: no write for a class PLAYER.DAT gives none to, and an owner who may
// use the casino's files as far as the kernel's facts show: root, the user
// judging it, PLAYER.DAT's owner when that owner may write it, or anyone
// when PLAYER.DAT's group may write it and the file has that group (only a
// member, or a set-group-ID folder only members may write into, can give
// it that). Without a model: the judging user's own and open to nobody else.
bool shared_file_trusted(const struct stat& st, const FileUser& u);

// A problem the sysop should hear of: the file layer cannot write the
// casino's book itself, so start-up takes them (each kind once a run) and
// tells them. file is the name, problem a short word for the book, text a
// line for standard error.
struct SharedFileNotice {
    std::string file;
    const char* problem;
    std::string text;
};
std::vector<SharedFileNotice> shared_files_take_notices();

// Gives a file or folder the process owns the model's group and bits. When
// the group cannot be given, the group gets nothing; when the set-group-ID
// bit is refused, the folder goes without it; either is told once. True when
// the file then opens the casino to nobody who may not use it (what was
// given is checked, not assumed), false when it is left wider than that.
bool shared_file_adopt(int fd, bool directory, const std::string& name);
// The same for a name in an open directory (a socket, which has no
// descriptor of its own to change).
bool shared_file_adopt_at(int dir_fd, const char* name, bool directory);

// The run area GAME_DIR/.dodode as the user would find it.
enum class RunArea {
    usable,             // there, trusted, and the user may make files in it
    made_when_missing,  // missing; the user may make it in the game directory
    cannot_make,        // missing, and the user may not make it
    not_a_directory,    // a symbolic link, a file, a FIFO...
    not_trusted,        // another user's, or open to users who may not use it
    shut_out,           // trusted, but the user may not make files in it
};
// area is the lstat of the run area (nullptr when missing), game_dir the
// stat of the game directory. A run area of the user's own is usable: it
// is brought to the model's modes when used.
RunArea shared_run_area_verdict(const struct stat* area, const struct stat& game_dir, const FileUser& u);

// A lock file in a usable run area as the user would find it.
enum class LockFile { usable, made_when_missing, not_a_file, shut_out };
LockFile shared_lock_file_verdict(const struct stat* lock, const FileUser& u);

// The casino's run area GAME_DIR/.dodode (game_dir ends in '/'), made when
// missing, opened as a directory; -1 when the run area verdict for this
// process is not usable.
int shared_run_dir_open(const std::string& game_dir);
// A lock file in the run area, made (under the model) when missing; -1
// when the lock file verdict is not usable.
int shared_lock_file_open(int run_dir_fd, const char* name);
// The same in the run area of game_dir, which the process opens once and
// keeps.
int shared_lock_open(const std::string& game_dir, const char* name);
// The name of a record's lock file: a door holds it for its whole visit.
std::string shared_record_lock_name(std::int32_t record);

// Whether the user's door could play the character of a record now: what
// the telnet launcher asks before it lists a character. The lock is only
// looked at, never taken, so a door starting meanwhile is not turned away.
enum class CharacterState { free, playing, refused };
CharacterState shared_character_state(const std::string& game_dir, std::int32_t record, const FileUser& u);
