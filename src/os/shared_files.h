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
#pragma once

#include <sys/types.h>

#include <string>

// Takes the model from the file at player_file (PLAYER.DAT). Until it is
// set (or when it cannot be read), new files keep the process's own modes.
void shared_files_set_model(const std::string& player_file);
bool shared_files_model_known();
// The permission bits a new file (or folder) gets under the model.
mode_t shared_file_mode(bool directory);
// Gives a file or folder the process has just created the model's group
// and bits (without a model: its own user's only). False when they could
// not all be given (without the group, the group gets nothing).
bool shared_file_adopt(int fd, bool directory);
// The same for a name in an open directory (a socket, which has no
// descriptor of its own to change).
bool shared_file_adopt_at(int dir_fd, const char* name, bool directory);
// True when the user may write PLAYER.DAT: root, its owner when the owner
// may write it, a member of its group when the group may, anyone when
// others may. Without a model only the process's own user and root.
bool shared_file_user_may_write(uid_t uid);
// True when an existing file or folder gives nobody more than the model
// does: no write for a class PLAYER.DAT gives none to, and its owner is a
// user who may write PLAYER.DAT. Without a model: owned by this process's
// user and open to nobody else.
bool shared_file_trusted(const struct stat& st, bool directory);

// The casino's run area GAME_DIR/.dodode (game_dir ends in '/'), made when
// missing, opened as a directory; -1 when it cannot be made or is not
// trusted.
int shared_run_dir_open(const std::string& game_dir);
// A lock file in the run area, made (under the model) when missing; -1
// when it cannot be opened for writing.
int shared_lock_file_open(int run_dir_fd, const char* name);
// The same in the run area of game_dir, which the process opens once and
// keeps.
int shared_lock_open(const std::string& game_dir, const char* name);
