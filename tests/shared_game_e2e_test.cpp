// A game directory shared by several programs and users, with the real
// binary: a lock held by someone who may only read a casino file stops no
// door, and one held by anyone is waited for a bounded time that neither a
// hang-up nor a request to end outlasts; a character plays on one node at a
// time; the files one user's first visit makes serve every user who may
// write PLAYER.DAT, and nobody else.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "gamefiles/casino_config.h"
#include "os/shared_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
const char* const share_group = "dodode_share";
const char* const user_a = "dodode_a";
const char* const user_b = "dodode_b";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A directory every user can reach (the tests' own are private to root),
// removed at the end of the test program.
std::string open_temp_dir() {
    static std::vector<std::string> made;
    static bool registered = false;
    char pattern[] = "/tmp/dodode-shared-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    ::chmod(dir.c_str(), 0755);
    made.push_back(dir);
    if (!registered) {
        registered = true;
        std::atexit([] {
            for (auto& d : made) fs::remove_all(d);
        });
    }
    return dir + "/";
}

// The door and the tool copied into shared, where every test user may run them.
std::pair<std::string, std::string> copy_programs(const std::string& shared) {
    std::string door = shared + "dodode", tool = shared + "dodode-tool";
    fs::copy_file(DODODE_BINARY, door);
    fs::copy_file(DODODE_TOOL_BINARY, tool);
    ::chmod(door.c_str(), 0755);
    ::chmod(tool.c_str(), 0755);
    return {door, tool};
}

// A game directory anyone may enter, PLAYER.DAT and a DODODE.CFG readable
// by all (as an older install left it).
std::string readable_game_dir() {
    std::string dir = open_temp_dir() + "game/";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    test_write_file(dir + "PLAYER.DAT", test_player_file(3));
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(100000));
    ::chmod((dir + "PLAYER.DAT").c_str(), 0644);
    ::chmod((dir + "DODODE.CFG").c_str(), 0644);
    return dir;
}

// A process that holds fcntl locks until it is killed: as user uid, on
// each of paths it can open (read-only gives a shared lock, else an
// exclusive one). Returns its pid once the locks are held; what it could
// lock is in locked (one letter per path: L locked, - could not open).
pid_t hold_locks(uid_t uid, const std::vector<std::string>& paths, std::string& locked) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
        std::string result;
        for (const std::string& p : paths) {
            bool exclusive = uid == 0;
            int fd = ::open(p.c_str(), exclusive ? O_RDWR : O_RDONLY);
            if (fd < 0) {
                result += '-';
                continue;
            }
            struct flock lock {};
            lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
            lock.l_whence = SEEK_SET;
            result += ::fcntl(fd, F_SETLK, &lock) == 0 ? 'L' : '?';
        }
        ssize_t ignored = ::write(ready[1], result.data(), result.size());
        (void)ignored;
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char buffer[16] = {};
    ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    ::close(ready[0]);
    locked.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return pid;
}

void end_holder(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Ends the holder however the test leaves its scope.
struct Holder {
    pid_t pid;
    ~Holder() { end_holder(pid); }
};

DoorRun start_caller(const std::string& dir, const std::string& node, int record_index, const std::string& stderr_path,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    e2e_write_drop_file(dir, node, record_index, "Shared Sam");
    DoorOptions o;
    o.args = {dir, node};
    o.caller_socket = true;
    o.stderr_path = stderr_path;
    o.env = e2e_sanitizer_env();
    for (auto& e : env) o.env.push_back(e);
    return door_start(o);
}

}  // namespace

// Someone who may only read DODODE.CFG holds a shared lock on it (and
// cannot even open the jackpot's lock file): every coin lands as before.
TEST(LocksStopNoDoor, AReaderOfTheConfigHoldsNoCoinBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the lock's holder as another user";
    std::string dir = readable_game_dir();
    // The first visit makes the run area and the lock file.
    std::string err = open_temp_dir() + "stderr.txt";
    {
        DoorRun run = start_caller(dir, "1", 1, err);
        ASSERT_TRUE(door_wait_for(run, "Your Command", 10000));
        door_send(run, "q\r");
        ASSERT_EQ(door_wait_exit(run), 0);
    }
    ::chmod((dir + "DODODE.CFG").c_str(), 0644);
    std::string locked;
    Holder holder{hold_locks(nobody, {dir + "DODODE.CFG", dir + ".dodode/config.lock"}, locked)};
    ASSERT_GT(holder.pid, 0);
    EXPECT_EQ(locked, "L-") << "the reader's locks: L held, - could not open";

    DoorRun run = start_caller(dir, "1", 1, err);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command", 10000));
    door_send(run, "3\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    for (int coin = 0; coin < 3; ++coin) {
        door_send(run, "I\r");
        EXPECT_TRUE(door_wait_shown(run, from, "slip them into the slot.", 5000)) << "coin " << coin << " hangs";
        ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    }
    door_send(run, "L\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
    EXPECT_EQ(stored_jackpot(test_read_file(dir + "DODODE.CFG")), 100000 + 3 * 25);
}

// Someone who may write holds the lock for ever: each coin waits a
// bounded time and is not recorded, the caller is told, the sysop gets a
// line on standard error and one in the log; and a hang-up, SIGTERM or
// SIGHUP while a coin waits ends the door at once.
TEST(LocksStopNoDoor, AHeldLockIsWaitedForABoundedTimeAndNeverPastTheEnd) {
    struct Row {
        const char* name;
        int sig;  // 0: the caller hangs up
    };
    const Row rows[] = {{"hang-up", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string dir = e2e_game_dir(3);
        test_write_file(dir + "DODODE.CFG", config_with_jackpot(100000));
        fs::create_directories(dir + ".dodode");
        ::chmod((dir + ".dodode").c_str(), 0700);
        test_write_file(dir + ".dodode/config.lock", "");
        std::string locked;
        Holder holder{hold_locks(0, {dir + "DODODE.CFG", dir + ".dodode/config.lock"}, locked)};
        ASSERT_EQ(locked, "LL");

        std::string err = test_temp_dir() + "stderr.txt";
        DoorRun run = start_caller(dir, "1", 1, err);
        std::size_t from = 0;
        ASSERT_TRUE(door_wait_shown(run, from, "Your Command", 10000));
        door_send(run, "3\r");
        ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
        std::int64_t sent = now_ms();
        door_send(run, "I\r");
        EXPECT_TRUE(door_wait_shown(run, from, "That move could not be recorded", 8000)) << "the coin waits for ever";
        EXPECT_LT(now_ms() - sent, 6000);
        ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));

        door_send(run, "I\r");
        door_read_for(run, 300);  // the coin is waiting for the lock now
        std::int64_t asked = now_ms();
        if (r.sig == 0)
            door_hang_up(run);
        else
            ::kill(run.pid, r.sig);
        int code = door_wait_exit(run, 10000);
        EXPECT_EQ(code, 0) << "the door did not end while it waited for the lock";
        EXPECT_LT(now_ms() - asked, 4000);
        end_holder(holder.pid);
        holder.pid = -1;

        EXPECT_EQ(stored_jackpot(test_read_file(dir + "DODODE.CFG")), 100000);
        EXPECT_NE(test_read_file(err).find("DODODE.CFG stayed locked for 2 s by another process; a move was not recorded"),
                  std::string::npos)
            << test_read_file(err);
        std::string book = test_read_file(dir + "DODODE.LOG");
        EXPECT_NE(book.find(" fault \"Player2\" file="), std::string::npos) << book;
        EXPECT_NE(book.find("problem=lock-busy"), std::string::npos) << book;
        EXPECT_EQ(book.find("place=slots outcome=coin"), std::string::npos) << book;
    }
}

// Two doors for one character: the second is refused before it reads or
// shows anything of the character, and the caller reads why (the local
// screen's words), as do standard error and the log; once the first
// has gone (however it ended) the character may come in again.
TEST(OneCharacterOneNode, TheSecondVisitOfARecordIsRefused) {
    std::string dir = e2e_game_dir(3);
    const std::string players = test_read_file(dir + "PLAYER.DAT");
    std::string err_a = test_temp_dir() + "a.txt", err_b = test_temp_dir() + "b.txt";
    DoorRun a = start_caller(dir, "1", 1, err_a);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(a, from, "Your Command", 10000));

    DoorRun b = start_caller(dir, "2", 1, err_b);
    EXPECT_EQ(door_wait_exit(b, 10000), 0);
    std::string refused = screen_text(b.caller_seen);
    EXPECT_NE(refused.find("CHARACTER ALREADY IN THE CASINO : record 2"), std::string::npos) << refused;
    EXPECT_NE(refused.find("This character is playing on another node."), std::string::npos) << refused;
    EXPECT_EQ(test_read_file(err_b), "dodode: record 2 of " + dir + "PLAYER.DAT is playing on another node\n");

    // The same character through LOCAL (record 1) is another record: it plays.
    DoorOptions local;
    local.args = {dir, "LOCAL"};
    local.local_pty = true;
    local.env = e2e_sanitizer_env();
    DoorRun l = door_start(local);
    EXPECT_TRUE(door_wait_for(l, "Your Command", 10000, true));
    door_send_local(l, "q\r");
    EXPECT_EQ(door_wait_exit(l), 0);

    door_send(a, "6\r");
    ASSERT_TRUE(door_wait_shown(a, from, "Your Command"));
    door_send(a, "D");
    ASSERT_TRUE(door_wait_shown(a, from, "(1 for All) >"));
    door_send(a, "\b1000\r");
    ASSERT_TRUE(door_wait_shown(a, from, "1000 Gold Pieces deposited into the bank."));
    door_send(a, "Q");
    ASSERT_TRUE(door_wait_shown(a, from, "Your Command"));
    door_kill(a);  // a door killed outright lets go of the character too

    std::string expected = players;
    Purse start = record_purse(players, 2);
    put_record_purse(expected, 2, {start.on_hand - 1000, start.in_bank + 1000});
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), expected);

    DoorRun again = start_caller(dir, "2", 1, err_b);
    EXPECT_TRUE(door_wait_for(again, "Your Command", 10000)) << "the character stayed locked out";
    door_send(again, "q\r");
    EXPECT_EQ(door_wait_exit(again), 0);

    std::string book = test_read_file(dir + "DODODE.LOG");
    EXPECT_NE(book.find(" refused \"Shared Sam\" reason=in-casino detail=\"record 2\""), std::string::npos) << book;
}

// The launcher asks dodode-tool launch, which asks the door's lock whether a
// character is in the casino; the launcher leaves it out of the list while it is.
TEST(OneCharacterOneNode, TheLauncherDoesNotOfferACharacterInTheCasino) {
    std::string dir = e2e_game_dir(3);
    std::string script = test_temp_dir() + "ask.py";
    test_write_file(script,
                    "import json, subprocess, sys\n"
                    "answer = json.loads(subprocess.run([sys.argv[1], 'launch', sys.argv[2], '--nodes', '1', "
                    "'--json'], check=True, capture_output=True).stdout)\n"
                    "print(' '.join(str(c['record'] - 1) for c in answer['characters'] if not c['in_casino']))\n");
    auto offered = [&] {
        std::string out = test_temp_dir() + "out.txt";
        std::string command = "/usr/bin/python3 '" + script + "' '" DODODE_TOOL_BINARY "' '" + dir + "' > '" + out +
                              "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << test_read_file(out);
        return test_read_file(out);
    };
    EXPECT_EQ(offered(), "0 1 2\n");
    DoorRun a = start_caller(dir, "1", 1, test_temp_dir() + "err.txt");
    ASSERT_TRUE(door_wait_for(a, "Your Command", 10000));
    EXPECT_EQ(offered(), "0 2\n");
    door_send(a, "q\r");
    EXPECT_EQ(door_wait_exit(a), 0);
    EXPECT_EQ(offered(), "0 1 2\n");
}

namespace {

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

bool user_exists(const char* name) { return ::getpwnam(name) != nullptr; }

// Two users who share a group, made for the test when it runs as root.
bool make_users(std::string& why) {
    if (::geteuid() != 0) {
        why = "not root: cannot create the two users";
        return false;
    }
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        why = "useradd or setpriv is missing";
        return false;
    }
    if (::getgrnam(share_group) == nullptr && !run_command(std::string("/usr/sbin/groupadd ") + share_group)) {
        why = "groupadd failed";
        return false;
    }
    for (const char* user : {user_a, user_b})
        if (!user_exists(user) && !run_command(std::string("/usr/sbin/useradd -M -N -g ") + share_group +
                                               " -s /usr/sbin/nologin " + user)) {
            why = std::string("useradd ") + user + " failed";
            return false;
        }
    return true;
}

// The door (or the tool) as user, with the user's own groups.
DoorOptions as_user(const char* user, const std::string& program, std::vector<std::string> args) {
    DoorOptions o;
    o.program = "/usr/bin/setpriv";
    const passwd* pw = ::getpwnam(user);
    o.args = {"--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid), "--init-groups",
              program};
    for (auto& a : args) o.args.push_back(a);
    o.env = e2e_sanitizer_env();
    return o;
}

std::string as_user_command(const char* user) {
    const passwd* pw = ::getpwnam(user);
    return "/usr/bin/setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" + std::to_string(pw->pw_gid) +
           " --init-groups";
}

std::string mode_text(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    const group* g = ::getgrgid(st.st_gid);
    char text[64];
    std::snprintf(text, sizeof text, "%04o %s", static_cast<unsigned>(st.st_mode & 07777), g ? g->gr_name : "?");
    return text;
}

// A visit as user through node: a deposit of 100 and one coin in the slot.
void deposit_and_coin(const char* user, const std::string& door, const std::string& dir, const std::string& node,
                      int record_index, const std::string& err, DoorRun* keep_open = nullptr) {
    e2e_write_drop_file(dir, node, record_index, user);
    DoorOptions o = as_user(user, door, {dir, node});
    o.caller_socket = true;
    o.stderr_path = err;
    DoorRun run = door_start(o);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command", 10000)) << run.caller_seen;
    door_send(run, "6\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "D");
    ASSERT_TRUE(door_wait_shown(run, from, "(1 for All) >"));
    door_send(run, "\b100\r");
    EXPECT_TRUE(door_wait_shown(run, from, "100 Gold Pieces deposited into the bank.")) << run.caller_seen;
    door_send(run, "Q");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "3\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "I\r");
    EXPECT_TRUE(door_wait_shown(run, from, "slip them into the slot.")) << run.caller_seen;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "L\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    if (keep_open) {
        *keep_open = run;
        return;
    }
    door_send(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
}

}  // namespace

// The first visit is one user's (umask 022); the other user's visits then
// record every move, log, and let the first user watch them. A user who may
// not write PLAYER.DAT reads none of the casino's files and is not let in.
TEST(TwoUsersOneGroup, TheSecondUserUsesWhatTheFirstMade) {
    std::string why;
    if (!make_users(why)) GTEST_SKIP() << why;
    const group* g = ::getgrnam(share_group);
    ASSERT_NE(g, nullptr);
    std::string shared = open_temp_dir();
    const std::pair<std::string, std::string> programs = copy_programs(shared);
    const std::string &door = programs.first, &tool = programs.second;
    std::string dir = shared + "game/";
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 0, g->gr_gid), 0);
    ::chmod(dir.c_str(), 02775);
    test_write_file(dir + "PLAYER.DAT", test_player_file(4));
    ASSERT_EQ(::chown((dir + "PLAYER.DAT").c_str(), 0, g->gr_gid), 0);
    ::chmod((dir + "PLAYER.DAT").c_str(), 0664);
    const std::string players = test_read_file(dir + "PLAYER.DAT");
    mode_t old_mask = ::umask(022);

    std::string err = shared + "stderr.txt";
    deposit_and_coin(user_a, door, dir, "1", 1, err);
    EXPECT_EQ(mode_text(dir + "DODODE.CFG"), std::string("0660 ") + share_group);
    EXPECT_EQ(mode_text(dir + "DODODE.LOG"), std::string("0660 ") + share_group);
    EXPECT_EQ(mode_text(dir + ".dodode"), std::string("2770 ") + share_group);
    EXPECT_EQ(mode_text(dir + ".dodode/config.lock"), std::string("0660 ") + share_group);
    EXPECT_EQ(mode_text(dir + ".dodode/node-1.lock"), std::string("0660 ") + share_group);

    deposit_and_coin(user_b, door, dir, "2", 2, err);
    DoorRun watched;
    deposit_and_coin(user_b, door, dir, "1", 3, err, &watched);

    // The first user sees the second's door; nobody, outside the group, is refused.
    std::string out_a = shared + "nodes-a.txt", out_nobody = shared + "nodes-nobody.txt";
    for (auto [user, out] : {std::pair{user_a, out_a}, std::pair{"nobody", out_nobody}})
        // The exit code is the tool's own answer (nobody's is 1); what it printed is the test.
        (void)!std::system((as_user_command(user) + " '" + tool + "' nodes '" + dir + "' > '" + out + "' 2>&1").c_str());
    EXPECT_NE(test_read_file(out_a).find(user_b), std::string::npos) << test_read_file(out_a);
    EXPECT_EQ(test_read_file(out_nobody).find(user_b), std::string::npos) << test_read_file(out_nobody);
    door_send(watched, "q\r");
    EXPECT_EQ(door_wait_exit(watched), 0);
    ::umask(old_mask);

    std::string after = test_read_file(dir + "PLAYER.DAT");
    std::string expected = players;
    for (int record : {2, 3, 4}) {
        Purse p = record_purse(players, record);
        put_record_purse(expected, record, {p.on_hand - 125, p.in_bank + 100});
    }
    EXPECT_EQ(after, expected) << "a move was not recorded";
    EXPECT_EQ(stored_jackpot(test_read_file(dir + "DODODE.CFG")), 100000 + 3 * 25);
    std::string book = test_read_file(dir + "DODODE.LOG");
    int coins = 0;
    for (std::size_t at = book.find("outcome=insert"); at != std::string::npos; at = book.find("outcome=insert", at + 1))
        ++coins;
    EXPECT_EQ(coins, 3) << book;
    EXPECT_EQ(test_read_file(err), "") << "a door said something went wrong";
    EXPECT_NE(std::system((as_user_command("nobody") + " /bin/cat '" + dir + "DODODE.CFG' > /dev/null 2>&1").c_str()), 0)
        << "a user outside the group read DODODE.CFG";
}

// ---------------------------------------------------------------- one rule

namespace {

const char* const sysop_user = "dodode_sysop";  // in the group through a supplementary group only
const char* const owner_user = "dodode_owner";  // owns PLAYER.DAT, not in its group

// The users of the table beyond the two of make_users.
bool make_table_users(std::string& why) {
    if (!make_users(why)) return false;
    struct Extra {
        const char* user;
        std::string options;
    };
    for (const Extra& e : {Extra{sysop_user, std::string("-U -G ") + share_group}, Extra{owner_user, "-U"}})
        if (!user_exists(e.user) &&
            !run_command("/usr/sbin/useradd -M " + e.options + " -s /usr/sbin/nologin " + e.user)) {
            why = std::string("useradd ") + e.user + " failed";
            return false;
        }
    return true;
}

struct CheckSaid {
    int code;
    std::string out;
};

// What dodode-tool check says, run by root for user, and its exit code.
// The drop file names the record of the index given.
CheckSaid check_as(const std::string& tool, const std::string& dir, const std::string& node, const char* user,
                   int record_index = 1) {
    e2e_write_drop_file(dir, node, record_index, user);
    std::string out = dir + "../check-" + user + ".txt";
    int status = std::system(("'" + tool + "' check '" + dir + "' " + node + " --as " + user + " > '" + out + "' 2>&1").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_read_file(out)};
}

// dodode-tool watch as user on a pseudo-terminal until the door's main
// area shows there (true) or three seconds pass; then the watcher is ended.
bool watch_shows_main_area(const char* user, const std::string& tool, const std::string& dir, const std::string& node,
                           std::string& seen) {
    int master = -1;
    winsize size{25, 80, 0, 0};
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        std::string command = as_user_command(user) + " '" + tool + "' watch '" + dir + "' " + node;
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return false;
    seen.clear();
    std::int64_t until = now_ms() + 3000;
    while (now_ms() < until && seen.find("Your Command") == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return seen.find("Your Command") != std::string::npos;
}

// A visit that reaches the main area, deposits 10 and leaves; whether the
// deposit was recorded.
struct Visit {
    int code = -1;
    bool main_area = false, recorded = false;
    std::string err;
};

Visit visit_as(const char* user, const std::string& door, const std::string& dir, const std::string& node,
               int record_index) {
    e2e_write_drop_file(dir, node, record_index, user);
    std::string err = dir + "../stderr-" + user + ".txt";
    std::remove(err.c_str());
    DoorOptions o = as_user(user, door, {dir, node});
    o.caller_socket = true;
    o.stderr_path = err;
    DoorRun run = door_start(o);
    Visit v;
    std::size_t from = 0;
    v.main_area = door_wait_shown(run, from, "Your Command", 8000);
    if (v.main_area) {
        door_send(run, "6\r");
        door_wait_shown(run, from, "Your Command");
        door_send(run, "D");
        door_wait_shown(run, from, "(1 for All) >");
        door_send(run, "\b10\r");
        v.recorded = door_wait_shown(run, from, "10 Gold Pieces deposited into the bank.");
        door_send(run, "Q");
        door_wait_shown(run, from, "Your Command");
        door_send(run, "q\r");
    }
    v.code = door_wait_exit(run, 10000);
    v.err = test_read_file(err);
    return v;
}

}  // namespace

// Each set-up a sysop's users meet, with real users and groups: what the
// door does, and that dodode-tool check --as the user says the same.
TEST(OneRule, TheDoorAndTheCheckAgreeOnEveryRow) {
    std::string why;
    if (!make_table_users(why)) GTEST_SKIP() << why;
    const group* g = ::getgrnam(share_group);
    ASSERT_NE(g, nullptr);
    const passwd* pw = ::getpwnam(user_a);
    ASSERT_NE(pw, nullptr);
    const uid_t a_uid = pw->pw_uid;
    const gid_t a_gid = pw->pw_gid;
    pw = ::getpwnam(owner_user);
    ASSERT_NE(pw, nullptr);
    const uid_t owner_uid = pw->pw_uid;
    const gid_t owner_gid = pw->pw_gid;
    std::string shared = open_temp_dir();
    const std::pair<std::string, std::string> programs = copy_programs(shared);
    const std::string &door = programs.first, &tool = programs.second;
    mode_t old_mask = ::umask(022);
    int games = 0;
    // A game directory of the group: PLAYER.DAT owner:group 0660 in a 2770 folder.
    auto game = [&](uid_t player_owner, gid_t player_group) {
        std::string dir = shared + "game" + std::to_string(++games) + "/";
        fs::create_directories(dir);
        EXPECT_EQ(::chown(dir.c_str(), player_owner, player_group), 0);
        ::chmod(dir.c_str(), 02770);
        test_write_file(dir + "PLAYER.DAT", test_player_file(4));
        EXPECT_EQ(::chown((dir + "PLAYER.DAT").c_str(), player_owner, player_group), 0);
        ::chmod((dir + "PLAYER.DAT").c_str(), 0660);
        return dir;
    };
    auto no_refusal = [](const CheckSaid& c) {
        return c.code == 0 && c.out.find("\nrefused ") == std::string::npos && c.out.find("\nproblem ") == std::string::npos;
    };

    {
        SCOPED_TRACE("the BBS user and the host game's user share a group, each visiting after the other");
        std::string dir = game(0, g->gr_gid);
        for (const char* user : {user_a, user_b, user_a}) {
            SCOPED_TRACE(user);
            CheckSaid said = check_as(tool, dir, "1", user);
            Visit v = visit_as(user, door, dir, "1", 1);
            EXPECT_TRUE(v.recorded) << v.err;
            EXPECT_EQ(v.err, "");
            EXPECT_TRUE(no_refusal(said)) << said.out;
        }
    }
    {
        SCOPED_TRACE("a sysop in the group through a supplementary group runs nodes and watch");
        std::string dir = game(0, g->gr_gid);
        EXPECT_TRUE(visit_as(user_a, door, dir, "1", 1).recorded);
        e2e_write_drop_file(dir, "2", 2, "Watched");
        DoorOptions o = as_user(user_b, door, {dir, "2"});
        o.caller_socket = true;
        DoorRun run = door_start(o);
        std::size_t from = 0;
        ASSERT_TRUE(door_wait_shown(run, from, "Your Command", 8000));
        ASSERT_TRUE(door_wait_control_socket(run, dir, "2"));
        std::string out = shared + "nodes-sysop.txt";
        (void)!std::system((as_user_command(sysop_user) + " '" + tool + "' nodes '" + dir + "' > '" + out + "' 2>&1").c_str());
        EXPECT_NE(test_read_file(out).find("Watched"), std::string::npos) << test_read_file(out);
        std::string seen;
        EXPECT_TRUE(watch_shows_main_area(sysop_user, tool, dir, "2", seen)) << seen;
        // The door lives on: it still answers its caller.
        door_send(run, "q\r");
        EXPECT_EQ(door_wait_exit(run), 0) << "the door did not outlive the sysop's look";
        EXPECT_TRUE(no_refusal(check_as(tool, dir, "1", sysop_user)));
    }
    {
        SCOPED_TRACE("the owner of PLAYER.DAT outside its group");
        std::string dir = game(owner_uid, g->gr_gid);
        ::chmod(dir.c_str(), 0770);  // as chown -R left it: no set-group-ID bit to give the group
        CheckSaid said = check_as(tool, dir, "1", owner_user);
        for (int visit = 0; visit < 2; ++visit) {
            Visit v = visit_as(owner_user, door, dir, "1", 1);
            EXPECT_TRUE(v.recorded) << v.err;
            EXPECT_NE(v.err.find("could not be given PLAYER.DAT's group"), std::string::npos) << v.err;
        }
        EXPECT_NE(test_read_file(dir + "DODODE.LOG").find("problem=group-not-given"), std::string::npos);
        EXPECT_EQ(mode_text(dir + ".dodode"), "0700 " + std::string(owner_user));
        EXPECT_EQ(said.code, 0) << said.out;
        EXPECT_NE(said.out.find("the door keeps it its own user's only"), std::string::npos) << said.out;
    }
    {
        SCOPED_TRACE("a user outside the group");
        std::string dir = game(0, g->gr_gid);
        Visit v = visit_as("nobody", door, dir, "1", 1);
        EXPECT_EQ(v.code, 2);
        EXPECT_FALSE(v.main_area);
        CheckSaid said = check_as(tool, dir, "1", "nobody");
        EXPECT_NE(said.out.find("FILE NOT FOUND (exit code 2)"), std::string::npos) << said.out;
        EXPECT_EQ(said.out.find("usermod -aG " + std::string(share_group) + " nobody"), std::string::npos)
            << "the group may write only through membership the sysop grants on purpose";
    }
    {
        SCOPED_TRACE(".dodode/ owned by another user");
        std::string dir = game(0, g->gr_gid);
        fs::create_directory(dir + ".dodode");
        ASSERT_EQ(::chown((dir + ".dodode").c_str(), owner_uid, owner_gid), 0);
        ::chmod((dir + ".dodode").c_str(), 0777);
        CheckSaid said = check_as(tool, dir, "1", user_a);
        Visit v = visit_as(user_a, door, dir, "1", 1);
        EXPECT_FALSE(v.main_area);
        EXPECT_NE(v.err.find("no lock for record 2"), std::string::npos) << v.err;
        EXPECT_FALSE(fs::exists(dir + "DODODE.CFG")) << "a refused door created DODODE.CFG";
        EXPECT_NE(said.out.find("NO LOCK FOR THE CHARACTER"), std::string::npos) << said.out;
        EXPECT_NE(said.out.find("The door would refuse"), std::string::npos) << said.out;
    }
    {
        SCOPED_TRACE("a lock file that is a symbolic link");
        std::string dir = game(0, g->gr_gid);
        EXPECT_TRUE(visit_as(user_a, door, dir, "1", 1).recorded);
        std::remove((dir + ".dodode/record-2.lock").c_str());
        ASSERT_EQ(::symlink("/dev/null", (dir + ".dodode/record-2.lock").c_str()), 0);
        CheckSaid said = check_as(tool, dir, "1", user_a);
        Visit v = visit_as(user_a, door, dir, "1", 1);
        EXPECT_FALSE(v.main_area);
        EXPECT_NE(v.err.find("no lock for record 2"), std::string::npos) << v.err;
        EXPECT_NE(said.out.find("record-2.lock is a symbolic link"), std::string::npos) << said.out;
        EXPECT_NE(said.out.find("The door would refuse"), std::string::npos) << said.out;
        EXPECT_EQ(shared_character_state(dir, 2, [&] {
                      FileUser u;
                      u.uid = a_uid;
                      u.gid = a_gid;
                      return u;
                  }()),
                  CharacterState::refused)
            << "the launcher would list a character the door refuses";
    }
    {
        SCOPED_TRACE("PLAYER.DAT in group root");
        std::string dir = game(0, 0);
        ::chmod(dir.c_str(), 0775);
        CheckSaid said = check_as(tool, dir, "1", user_a);
        Visit v = visit_as(user_a, door, dir, "1", 1);
        EXPECT_EQ(v.code, 2);
        EXPECT_FALSE(v.main_area);
        EXPECT_NE(said.out.find("FILE NOT FOUND (exit code 2)"), std::string::npos) << said.out;
        // Neither root's group nor root's user is ever the way out.
        for (const char* advice : {"usermod -aG root", "chgrp root", "run the door as root"})
            EXPECT_EQ(said.out.find(advice), std::string::npos) << said.out;
    }
    ::umask(old_mask);
}

// A run area the door cannot make (a file is in its place): the caller is
// told the character cannot be locked, in the local screen's words, before
// the door ends, and nothing is played.
TEST(OneCharacterOneNode, NoLockForTheCharacterIsToldToTheCaller) {
    std::string dir = e2e_game_dir(3);
    test_write_file(dir + ".dodode", "not a directory\n");
    const std::string players = test_read_file(dir + "PLAYER.DAT");
    std::string err = test_temp_dir() + "err.txt";
    DoorRun run = start_caller(dir, "1", 1, err);
    EXPECT_EQ(door_wait_exit(run, 10000), 0);
    std::string screen = screen_text(run.caller_seen);
    EXPECT_NE(screen.find("NO LOCK FOR THE CHARACTER : record 2"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Your Command"), std::string::npos) << screen;
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), players);
    EXPECT_NE(test_read_file(err).find("no lock for record 2"), std::string::npos) << test_read_file(err);
}
