// The rule for who may use the casino's files, asked without any file of
// its own: owners, groups and modes as the kernel reports them, against
// PLAYER.DAT's. The door and dodode-tool check both ask these questions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "os/shared_files.h"
#include "test_support.h"

namespace {

constexpr uid_t host_game = 5001, bbs = 5002, outsider = 5003;
constexpr gid_t kelm = 6001, other = 6002;

struct stat made(uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = mode;
    return st;
}

// The model: PLAYER.DAT host_game:kelm with the mode given. The file is
// made by root and given its owner, group and mode; without root, skip.
bool set_model(mode_t mode) {
    std::string path = test_temp_dir() + "PLAYER.DAT";
    test_write_file(path, "x");
    if (::chown(path.c_str(), host_game, kelm) != 0 || ::chmod(path.c_str(), mode) != 0) return false;
    shared_files_set_model(path);
    return true;
}

const gid_t kelm_only[] = {kelm};

FileUser user(uid_t uid, gid_t gid, bool in_kelm) {
    FileUser u;
    u.uid = uid;
    u.gid = gid;
    u.groups = in_kelm ? kelm_only : nullptr;
    u.group_count = in_kelm ? 1 : 0;
    return u;
}

}  // namespace

// Members through a supplementary group count; PLAYER.DAT's owner outside
// its group may use the files only while the owner's bits let it write.
TEST(SharedFiles, WhoMayUseTheFiles) {
    if (!set_model(0660)) GTEST_SKIP() << "needs root to give PLAYER.DAT another owner";
    EXPECT_TRUE(shared_file_user_may_use(user(bbs, other, true)));
    EXPECT_TRUE(shared_file_user_may_use(user(host_game, other, false)));
    EXPECT_TRUE(shared_file_user_may_use(user(0, 0, false)));
    EXPECT_FALSE(shared_file_user_may_use(user(outsider, other, false)));
    EXPECT_EQ(shared_file_mode(true), static_cast<mode_t>(02770));
    EXPECT_EQ(shared_file_mode(false), static_cast<mode_t>(0660));
    ASSERT_TRUE(set_model(0460));  // the owner's bits say read only, whatever its groups
    EXPECT_FALSE(shared_file_user_may_use(user(host_game, other, true)));
}

// Each run area a door may meet, for the BBS's user (in the group through
// a supplementary group).
TEST(SharedFiles, RunAreaVerdicts) {
    if (!set_model(0660)) GTEST_SKIP() << "needs root to give PLAYER.DAT another owner";
    const FileUser u = user(bbs, other, true);
    const struct stat game = made(host_game, kelm, S_IFDIR | 02770);
    struct Row {
        const char* name;
        bool missing;
        struct stat area;
        RunArea verdict;
    };
    const Row rows[] = {
        {"missing in a folder of the group", true, {}, RunArea::made_when_missing},
        {"the group's, made by another member", false, made(host_game, kelm, S_IFDIR | 02770), RunArea::usable},
        {"the user's own, whatever its mode", false, made(bbs, other, S_IFDIR | 0700), RunArea::usable},
        {"another user's, shut", false, made(outsider, other, S_IFDIR | 0700), RunArea::not_trusted},
        {"another user's, open to all", false, made(outsider, kelm, S_IFDIR | 0777), RunArea::not_trusted},
        {"open to another group", false, made(0, other, S_IFDIR | 0770), RunArea::not_trusted},
        {"root's, the group may only read", false, made(0, kelm, S_IFDIR | 0750), RunArea::shut_out},
        {"a symbolic link", false, made(bbs, kelm, S_IFLNK | 0777), RunArea::not_a_directory},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(shared_run_area_verdict(r.missing ? nullptr : &r.area, game, u), r.verdict);
    }
    EXPECT_EQ(shared_run_area_verdict(nullptr, made(host_game, kelm, S_IFDIR | 0750), u), RunArea::cannot_make);
}

TEST(SharedFiles, LockFileVerdicts) {
    if (!set_model(0660)) GTEST_SKIP() << "needs root to give PLAYER.DAT another owner";
    const FileUser u = user(bbs, other, true);
    const struct stat group_file = made(host_game, kelm, S_IFREG | 0660);
    const struct stat own_only = made(host_game, other, S_IFREG | 0600);
    const struct stat link = made(bbs, kelm, S_IFLNK | 0777);
    const struct stat fifo = made(bbs, kelm, S_IFIFO | 0660);
    EXPECT_EQ(shared_lock_file_verdict(nullptr, u), LockFile::made_when_missing);
    EXPECT_EQ(shared_lock_file_verdict(&group_file, u), LockFile::usable);
    EXPECT_EQ(shared_lock_file_verdict(&own_only, u), LockFile::shut_out);
    EXPECT_EQ(shared_lock_file_verdict(&link, u), LockFile::not_a_file);
    EXPECT_EQ(shared_lock_file_verdict(&fifo, u), LockFile::not_a_file);
}

// The door keeps the run area open for its locks. One removed meanwhile
// (emptied first, as a folder must be) is made again for the next lock,
// which is then the one other doors find by name.
TEST(SharedFiles, RunAreaRemovedWhileKeptIsMadeAgain) {
    std::string dir = test_temp_dir() + "removed-area/";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    test_write_file(dir + "PLAYER.DAT", "x");
    shared_files_set_model(dir + "PLAYER.DAT");
    std::string area = dir + ".dodode", lock = area + "/a.lock";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fd = shared_lock_open(dir, "a.lock");
        ASSERT_GE(fd, 0);
        struct stat held {}, named {};
        ASSERT_EQ(::fstat(fd, &held), 0);
        ASSERT_EQ(::stat(lock.c_str(), &named), 0);
        EXPECT_EQ(held.st_ino, named.st_ino);
        ::close(fd);
        ASSERT_EQ(::unlink(lock.c_str()), 0);
        ASSERT_EQ(::rmdir(area.c_str()), 0);
    }
}

// The door's own groups are asked of the kernel only when first judged;
// then they are the ones the kernel gives, the primary one included.
TEST(SharedFiles, OwnGroupsAreTheKernels) {
    const FileUser self = shared_files_self();
    EXPECT_EQ(self.uid, ::geteuid());
    EXPECT_TRUE(file_user_in_group(self, ::getegid()));
    gid_t groups[64];
    int count = ::getgroups(64, groups);
    for (int i = 0; i < count; ++i) EXPECT_TRUE(file_user_in_group(self, groups[i])) << groups[i];
    gid_t unused = 54321;
    while (unused == ::getegid() || std::count(groups, groups + std::max(count, 0), unused)) ++unused;
    EXPECT_FALSE(file_user_in_group(self, unused));
}
