// Who may use the casino's own files (POSIX): PLAYER.DAT's group and write
// bits, given to what the casino creates, and asked of what it finds.
#include "os/shared_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The process's own user, asked once: every file the casino makes is
// compared with it.
uid_t own_uid() {
    static const uid_t uid = ::geteuid();
    return uid;
}

// The run area opened once a run: the door keeps it for its locks and its
// control socket.
std::string run_dir_of;  // the game directory it belongs to
int run_dir_fd = -1;

struct Model {
    bool known = false;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // PLAYER.DAT's permission bits
};

Model model;

// The user's groups, their primary one among them.
bool user_in_group(uid_t uid, gid_t group) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (pw.pw_gid == group) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    return false;
}

mode_t bits_for(mode_t write_bit, mode_t file_bits, mode_t dir_bits, bool directory) {
    return (model.mode & write_bit) ? (directory ? dir_bits : file_bits) : 0;
}

}  // namespace

void shared_files_set_model(const std::string& player_file) {
    struct stat st {};
    model = Model();
    if (player_file.empty() || ::stat(player_file.c_str(), &st) != 0) return;
    model.known = true;
    model.owner = st.st_uid;
    model.group = st.st_gid;
    model.mode = st.st_mode & 07777;
}

bool shared_files_model_known() { return model.known; }

// The creator always keeps read and write: it is the one using the file.
mode_t shared_file_mode(bool directory) {
    if (!model.known) return directory ? 0700 : 0600;
    mode_t m = directory ? 0700 : 0600;
    m |= bits_for(S_IWGRP, 0060, 0070, directory);
    m |= bits_for(S_IWOTH, 0006, 0007, directory);
    // New entries of a shared folder get its group, whoever makes them.
    if (directory && (m & 0070)) m |= S_ISGID;
    return m;
}

bool shared_file_adopt(int fd, bool directory) {
    if (fd < 0) return false;
    mode_t mode = shared_file_mode(directory);
    if (!model.known) return ::fchmod(fd, mode) == 0;
    bool grouped = ::fchown(fd, static_cast<uid_t>(-1), model.group) == 0;
    // A group the process is not in cannot be given: then the bits of the
    // process's own group must not open the file to it either.
    if (!grouped) mode &= ~static_cast<mode_t>(0070 | S_ISGID);
    return ::fchmod(fd, mode) == 0 && grouped;
}

bool shared_file_adopt_at(int dir_fd, const char* name, bool directory) {
    mode_t mode = shared_file_mode(directory);
    if (!model.known) return ::fchmodat(dir_fd, name, mode, 0) == 0;
    bool grouped = ::fchownat(dir_fd, name, static_cast<uid_t>(-1), model.group, AT_SYMLINK_NOFOLLOW) == 0;
    if (!grouped) mode &= ~static_cast<mode_t>(0070 | S_ISGID);
    return ::fchmodat(dir_fd, name, mode, 0) == 0 && grouped;
}

bool shared_file_user_may_write(uid_t uid) {
    if (uid == 0 || uid == own_uid()) return true;
    if (!model.known) return false;
    if (model.mode & S_IWOTH) return true;
    if (uid == model.owner && (model.mode & S_IWUSR)) return true;
    return (model.mode & S_IWGRP) && user_in_group(uid, model.group);
}

bool shared_file_trusted(const struct stat& st, bool directory) {
    (void)directory;
    if (!model.known) return st.st_uid == own_uid() && (st.st_mode & 0022) == 0;
    if (!shared_file_user_may_write(st.st_uid)) return false;
    if ((st.st_mode & S_IWOTH) && !(model.mode & S_IWOTH)) return false;
    if ((st.st_mode & S_IWGRP) && !((model.mode & S_IWOTH) || ((model.mode & S_IWGRP) && st.st_gid == model.group)))
        return false;
    return true;
}

// One the process made or owns is brought to the model (a run area of an
// older version, 0700, would shut the other users out); another user's is
// used only when it opens the casino to nobody who may not write PLAYER.DAT.
namespace {

// The kept descriptor of the run area, opened (and made) when missing.
int kept_run_dir(const std::string& game_dir) {
    struct stat kept {};
    // Kept while it is still there: a run area removed meanwhile is made again.
    if (run_dir_fd >= 0 && run_dir_of == game_dir && ::fstat(run_dir_fd, &kept) == 0 && kept.st_nlink > 0)
        return run_dir_fd;
    std::string path = game_dir + ".dodode";
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        ::mkdir(path.c_str(), 0700);
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_uid == own_uid())
        ok = (st.st_mode & 07777) == shared_file_mode(true) || shared_file_adopt(fd, true);
    else if (ok)
        ok = shared_file_trusted(st, true);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    if (run_dir_fd >= 0) ::close(run_dir_fd);
    run_dir_fd = fd;
    run_dir_of = game_dir;
    return run_dir_fd;
}

}  // namespace

int shared_run_dir_open(const std::string& game_dir) {
    int fd = kept_run_dir(game_dir);
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int shared_lock_file_open(int run_dir_fd, const char* name) {
    if (run_dir_fd < 0) return -1;
    // Made once and kept: the usual case is a lock file that is there.
    int fd;
    do fd = ::openat(run_dir_fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
        do fd = ::openat(run_dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            shared_file_adopt(fd, false);
            return fd;
        }
        if (errno != EEXIST) return -1;
        do fd = ::openat(run_dir_fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (st.st_uid == own_uid() && (st.st_mode & 07777) != shared_file_mode(false)) shared_file_adopt(fd, false);
    return fd;
}

int shared_lock_open(const std::string& game_dir, const char* name) {
    return shared_lock_file_open(kept_run_dir(game_dir), name);
}
