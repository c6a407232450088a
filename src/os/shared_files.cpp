// Who may use the casino's own files (POSIX): PLAYER.DAT's group and write
// bits, given to what the casino creates, and asked of what it finds.
#include "os/shared_files.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// This process's groups, asked once (at start-up, with the run area): room
// for the few a user usually has, so one call fills it, and the full list
// only for a user in more. A peer's, in room for every group a user can
// have, of which only as much as the kernel fills is ever touched: the
// control socket allocates nothing once the door runs.
gid_t few_own_groups[32];
std::vector<gid_t> own_groups;
alignas(4096) gid_t peer_groups[NGROUPS_MAX];  // whole pages: no small neighbour shares one

// The run area opened once a run: the door keeps it for its locks and its
// control socket.
std::string run_dir_of;  // the game directory it belongs to
int run_dir_fd = -1;

struct Model {
    bool known = false;
    struct stat player {};  // PLAYER.DAT's owner, group and mode
};

Model model;
std::vector<SharedFileNotice> notices;
bool told_group = false, told_set_gid = false, told_mode = false;

void tell_once(bool& told, const std::string& name, const char* problem, const std::string& text) {
    if (told) return;
    told = true;
    notices.push_back(SharedFileNotice{name, problem, text});
}

mode_t bits_for(mode_t write_bit, mode_t file_bits, mode_t dir_bits, bool directory) {
    return (model.player.st_mode & write_bit) ? (directory ? dir_bits : file_bits) : 0;
}

bool group_writes_player() { return model.known && (model.player.st_mode & S_IWGRP); }
bool others_write_player() { return model.known && (model.player.st_mode & S_IWOTH); }

// After a change of group and mode: whatever was given or refused, the file
// is used only when what it now has shuts out everyone the model does.
bool adopted_safely(const struct stat& st, const std::string& name, bool group_refused, int group_errno,
                    bool directory) {
    const FileUser self = shared_files_self();
    if (group_refused)
        tell_once(told_group, name, "group-not-given",
                  name + " could not be given PLAYER.DAT's group " + std::to_string(model.player.st_gid) + " (" +
                      std::strerror(group_errno) + "): it is its own user's only, and the doors of the group's "
                      "other users cannot share it");
    if (directory && !group_refused && (shared_file_mode(true) & S_ISGID) && !(st.st_mode & S_ISGID))
        tell_once(told_set_gid, name, "set-gid-refused",
                  name + " could not be given the set-group-ID bit: the files made in it are given "
                         "PLAYER.DAT's group one by one");
    return shared_file_trusted(st, self);
}

// The mode wanted, less what the file cannot safely have: without the
// model's group, nothing for the group.
// True when a file of the process's own already has what the model gives.
bool as_model(const struct stat& st, bool directory) {
    return (st.st_mode & 07777) == shared_file_mode(directory) && (!model.known || st.st_gid == model.player.st_gid);
}

mode_t mode_wanted(bool directory, bool grouped) {
    mode_t mode = shared_file_mode(directory);
    if (!grouped) mode &= ~static_cast<mode_t>(0070 | S_ISGID);
    return mode;
}

}  // namespace

FileUser shared_files_self() {
    // The door never changes its ids or groups: asked once. Its groups only
    // when a group is first judged (file_user_in_group): the files a door
    // uses are mostly its own user's, judged by their owner alone.
    static FileUser self;
    static bool asked = false;
    if (!asked) {
        asked = true;
        // From what the kernel handed over at exec: no system call, and the
        // same answer, as the door never changes its ids.
        self.uid = static_cast<uid_t>(::getauxval(AT_EUID));
        self.groups_unasked = true;
    }
    return self;
}

namespace {

const FileUser& self_with_groups() {
    static FileUser self;
    static bool asked = false;
    if (!asked) {
        asked = true;
        int count = ::getgroups(static_cast<int>(std::size(few_own_groups)), few_own_groups);
        if (count >= 0) {
            self.groups = few_own_groups;
        } else {
            count = ::getgroups(0, nullptr);
            own_groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
            count = own_groups.empty() ? 0 : ::getgroups(static_cast<int>(own_groups.size()), own_groups.data());
            self.groups = own_groups.data();
        }
        self.group_count = count > 0 ? static_cast<std::size_t>(count) : 0;
        self.uid = shared_files_self().uid;
        self.gid = static_cast<gid_t>(::getauxval(AT_EGID));
    }
    return self;
}

}  // namespace

bool shared_files_socket_peer(int fd, FileUser& peer) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    peer = FileUser{};
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    // A kernel without SO_PEERGROUPS (before 4.13) tells the primary group
    // only: a member through a supplementary group is then turned away.
    socklen_t groups_length = sizeof peer_groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, peer_groups, &groups_length) == 0) {
        peer.groups = peer_groups;
        peer.group_count = groups_length / sizeof(gid_t);
    }
    return true;
}

bool file_user_in_group(const FileUser& asked, gid_t group) {
    const FileUser& u = asked.groups_unasked ? self_with_groups() : asked;
    if (u.gid == group) return true;
    for (std::size_t i = 0; i < u.group_count; ++i)
        if (u.groups[i] == group) return true;
    return false;
}

// The kernel's order: the owner's bits for the owner, else the group's for
// a member, else the others'; root may read and write anything, enter any
// folder, and run a file anyone may run.
int shared_file_access(const struct stat& st, const FileUser& u) {
    if (u.uid == 0)
        return file_may_read | file_may_write | ((S_ISDIR(st.st_mode) || (st.st_mode & 0111)) ? file_may_enter : 0);
    if (st.st_uid == u.uid) return (st.st_mode >> 6) & 7;
    if (file_user_in_group(u, st.st_gid)) return (st.st_mode >> 3) & 7;
    return st.st_mode & 7;
}

void shared_files_set_model(const std::string& player_file) {
    struct stat st {};
    model = Model();
    if (player_file.empty() || ::stat(player_file.c_str(), &st) != 0) return;
    shared_files_set_model(st);
}

void shared_files_set_model(const struct stat& player_file) {
    model.known = true;
    model.player = player_file;
}

bool shared_files_model_known() { return model.known; }
gid_t shared_files_model_group() { return model.player.st_gid; }

// The creator always keeps read and write: it is the one using the file.
mode_t shared_file_mode(bool directory) {
    mode_t m = directory ? 0700 : 0600;
    if (!model.known) return m;
    m |= bits_for(S_IWGRP, 0060, 0070, directory);
    m |= bits_for(S_IWOTH, 0006, 0007, directory);
    // New entries of a shared folder get its group, whoever makes them.
    if (directory && (m & 0070)) m |= S_ISGID;
    return m;
}

bool shared_file_user_may_use(const FileUser& u) {
    if (u.uid == 0) return true;
    if (!model.known) return false;
    return (shared_file_access(model.player, u) & file_may_write) != 0;
}

bool shared_file_trusted(const struct stat& st, const FileUser& u) {
    if (!model.known) return st.st_uid == u.uid && (st.st_mode & 0022) == 0;
    bool group_is_players = group_writes_player() && st.st_gid == model.player.st_gid;
    if ((st.st_mode & S_IWOTH) && !others_write_player()) return false;
    if ((st.st_mode & S_IWGRP) && !others_write_player() && !group_is_players) return false;
    bool player_owner = st.st_uid == model.player.st_uid && (model.player.st_mode & S_IWUSR);
    return st.st_uid == 0 || st.st_uid == u.uid || player_owner || group_is_players || others_write_player();
}

std::vector<SharedFileNotice> shared_files_take_notices() {
    std::vector<SharedFileNotice> taken;
    taken.swap(notices);
    return taken;
}

bool shared_file_adopt(int fd, bool directory, const std::string& name) {
    if (fd < 0) return false;
    bool grouped = true;
    int group_errno = 0;
    if (model.known) {
        grouped = ::fchown(fd, static_cast<uid_t>(-1), model.player.st_gid) == 0;
        group_errno = errno;
    }
    mode_t mode = mode_wanted(directory, grouped);
    if (::fchmod(fd, mode) != 0 && (mode & S_ISGID)) ::fchmod(fd, mode & ~static_cast<mode_t>(S_ISGID));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    bool safe = adopted_safely(st, name, !grouped, group_errno, directory);
    if ((st.st_mode & 0777) != (mode & 0777))
        tell_once(told_mode, name, "mode-not-given", name + " could not be given the mode of the casino's files");
    return safe;
}

bool shared_file_adopt_at(int dir_fd, const char* name, bool directory) {
    bool grouped = true;
    int group_errno = 0;
    if (model.known) {
        grouped = ::fchownat(dir_fd, name, static_cast<uid_t>(-1), model.player.st_gid, AT_SYMLINK_NOFOLLOW) == 0;
        group_errno = errno;
    }
    mode_t mode = mode_wanted(directory, grouped);
    bool moded = ::fchmodat(dir_fd, name, mode, 0) == 0;
    struct stat st {};
    if (!moded || ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return adopted_safely(st, name, !grouped, group_errno, directory) && (st.st_mode & 0777) == (mode & 0777);
}

RunArea shared_run_area_verdict(const struct stat* area, const struct stat& game_dir, const FileUser& u) {
    const int make = file_may_write | file_may_enter;
    if (area == nullptr)
        return (shared_file_access(game_dir, u) & make) == make ? RunArea::made_when_missing : RunArea::cannot_make;
    if (!S_ISDIR(area->st_mode)) return RunArea::not_a_directory;
    if (area->st_uid == u.uid) return RunArea::usable;  // brought to the model's modes when used
    if (!shared_file_trusted(*area, u)) return RunArea::not_trusted;
    return (shared_file_access(*area, u) & make) == make ? RunArea::usable : RunArea::shut_out;
}

LockFile shared_lock_file_verdict(const struct stat* lock, const FileUser& u) {
    if (lock == nullptr) return LockFile::made_when_missing;
    if (!S_ISREG(lock->st_mode)) return LockFile::not_a_file;
    const int use = file_may_read | file_may_write;
    return (shared_file_access(*lock, u) & use) == use ? LockFile::usable : LockFile::shut_out;
}

// One the process made or owns is brought to the model (a run area of an
// older version, 0700, would shut the other users out); another user's is
// used only when it opens the casino to nobody who may not use it.
namespace {

// The kept descriptor of the run area, opened (and made) when missing.
int kept_run_dir(const std::string& game_dir) {
    if (run_dir_fd >= 0 && run_dir_of == game_dir) return run_dir_fd;
    std::string path = game_dir + ".dodode";
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
        // Made shut to everyone else: it opens to the group only once it
        // has the group.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return -1;
    const FileUser self = shared_files_self();
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_uid == self.uid && !as_model(st, true))
        ok = shared_file_adopt(fd, true, path + "/") && ::fstat(fd, &st) == 0;
    // The game directory is asked of only for a run area that is missing.
    ok = ok && shared_run_area_verdict(&st, st, self) == RunArea::usable;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    if (run_dir_fd >= 0) ::close(run_dir_fd);
    run_dir_fd = fd;
    run_dir_of = game_dir;
    return run_dir_fd;
}

// A run area removed while kept is forgotten, so the next use makes it
// again. True when it was.
bool forget_removed_run_dir() {
    struct stat kept {};
    if (run_dir_fd < 0 || (::fstat(run_dir_fd, &kept) == 0 && kept.st_nlink > 0)) return false;
    ::close(run_dir_fd);
    run_dir_fd = -1;
    return true;
}

}  // namespace

int shared_run_dir_open(const std::string& game_dir) {
    forget_removed_run_dir();
    int fd = kept_run_dir(game_dir);
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int shared_lock_file_open(int run_dir_fd, const char* name) {
    if (run_dir_fd < 0) return -1;
    // Made once and kept: the usual case is a lock file that is there.
    int fd;
    do fd = ::openat(run_dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
        do fd = ::openat(run_dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (shared_file_adopt(fd, false, name)) return fd;
            ::close(fd);
            return -1;
        }
        if (errno != EEXIST) return -1;
        do fd = ::openat(run_dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return -1;
    struct stat st {};
    const FileUser self = shared_files_self();
    bool ok = ::fstat(fd, &st) == 0 && shared_lock_file_verdict(&st, self) == LockFile::usable;
    if (ok && st.st_uid == self.uid && !as_model(st, false))
        ok = shared_file_adopt(fd, false, name);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int shared_lock_open(const std::string& game_dir, const char* name) {
    // A removed folder takes no new files (the kernel refuses them), and one
    // removed must have been emptied, so a kept run area that was removed
    // shows here as a lock that cannot be opened: only then is it asked
    // whether the run area is still there, and made again.
    int fd = shared_lock_file_open(kept_run_dir(game_dir), name);
    if (fd < 0 && forget_removed_run_dir()) fd = shared_lock_file_open(kept_run_dir(game_dir), name);
    return fd;
}

std::string shared_record_lock_name(std::int32_t record) { return "record-" + std::to_string(record) + ".lock"; }

CharacterState shared_character_state(const std::string& game_dir, std::int32_t record, const FileUser& u) {
    std::string area_path = game_dir + ".dodode";
    struct stat dir {}, area {}, lock {};
    if (::stat(game_dir.c_str(), &dir) != 0) return CharacterState::refused;
    bool area_there = ::lstat(area_path.c_str(), &area) == 0;
    RunArea a = shared_run_area_verdict(area_there ? &area : nullptr, dir, u);
    if (a == RunArea::made_when_missing) return CharacterState::free;
    if (a != RunArea::usable) return CharacterState::refused;
    std::string lock_path = area_path + "/" + shared_record_lock_name(record);
    bool lock_there = ::lstat(lock_path.c_str(), &lock) == 0;
    LockFile l = shared_lock_file_verdict(lock_there ? &lock : nullptr, u);
    if (l == LockFile::made_when_missing) return CharacterState::free;
    if (l != LockFile::usable) return CharacterState::refused;
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return CharacterState::refused;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool asked = ::fcntl(fd, F_GETLK, &probe) == 0;
    ::close(fd);
    if (!asked) return CharacterState::refused;
    return probe.l_type == F_UNLCK ? CharacterState::free : CharacterState::playing;
}
