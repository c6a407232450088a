// dodode-tool check: what a door started on a node of GAME_DIR would find,
// looked at as the user the BBS runs the door as. Each finding is one line
// ("ok", "note", "problem", or "refused" when the door would stop at start-up
// because of it), a problem followed by what to do about it.
//
// Permissions are worked out from the owner, group and mode bits against
// the user's groups, the way the kernel decides them without access control
// lists. Whether the door may use a file, its run area and its lock files is
// asked of the same rules the door itself keeps (os/shared_files.h), so the
// check says what the door will do. Files and folders the door creates take
// PLAYER.DAT's group and permission bits, so whoever may write PLAYER.DAT
// may write them too.
#include "tool/dodode_tool_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/text_utils.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/casino_log.h"
#include "control/control.h"
#include "gamefiles/host_files.h"
#include "terminal/console.h"
#include "os/settings.h"
#include "os/shared_files.h"
#include "text/cp437.h"

namespace {

// Runs a dry inspection of one game directory for one user and prints a finding per line, then
// sums them up in the exit code. tool_check turns the arguments into a Game holding the directory,
// the user and what is learned on the way, and hands it to the check functions in turn. The order
// matters: check_player_file fills the facts about PLAYER.DAT that later advice draws on, and
// check_drop_file sets the record whose lock check_run_dir looks at. The check functions report
// through say, which keeps the shared tally, and most ask may or the shared-file rules for
// permissions and grant for advice.
constexpr int exit_ok = 0;
constexpr int exit_problem = 1;
constexpr int exit_usage = 2;
// The longest game directory the casino's commands take: room for the
// longest file name the casino adds, inside a 255-character text.

enum class Verdict { ok, note, problem, refused };

// Only these two verdicts are tallied; "ok" and "note" lines leave the closing sentence and the
// exit code as they are.
struct Findings {
    int problems = 0;
    int refusals = 0;
};
Findings findings;

void say(Verdict v, const std::string& what, const std::string& todo = std::string()) {
    const char* tag = v == Verdict::ok ? "ok" : v == Verdict::note ? "note" : v == Verdict::problem ? "problem" : "refused";
    std::printf("%-8s %s\n", tag, what.c_str());
    if (!todo.empty()) std::printf("%-8s   what to do: %s\n", "", todo.c_str());
    if (v == Verdict::problem) ++findings.problems;
    if (v == Verdict::refused) ++findings.refusals;
}

// ---------------------------------------------------------------- who

struct Who {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // Holds the primary group as well as the supplementary ones. A group may stand here twice,
    // which makes no difference to a membership test.
    std::vector<gid_t> groups;
};

// Falls back to the bare number when the password database has no entry, so a file left by a
// deleted account still shows an owner, as "1007" for example.
std::string user_name(uid_t uid) {
    if (passwd* p = ::getpwuid(uid)) return p->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    if (group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

std::vector<gid_t> groups_of(const char* name, gid_t gid) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // A negative result means the list was too small, and count then holds the number of groups
    // needed. A user in 40 groups fails with room for 32, gets a list of 40 and succeeds on the
    // second call.
    if (::getgrouplist(name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(name, gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    // After a second failure count is 0 and the list is empty; the primary group is then put in,
    // so the user is never judged as belonging to no group at all.
    if (groups.empty()) groups.push_back(gid);
    return groups;
}

// A user by name or number, as the password database has it.
std::optional<Who> find_user(const std::string& name) {
    passwd* p = ::getpwnam(name.c_str());
    // The name is looked up first, so an account whose name is all digits wins over the uid of the
    // same number. Fewer than ten digits means at most 999999999, which fits a 32-bit uid and
    // keeps std::stoul from throwing; a longer number is simply not found.
    if (p == nullptr && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        name.size() < 10)
        p = ::getpwuid(static_cast<uid_t>(std::stoul(name)));
    if (p == nullptr) return std::nullopt;
    Who w;
    w.name = p->pw_name;
    w.uid = p->pw_uid;
    w.gid = p->pw_gid;
    w.groups = groups_of(p->pw_name, p->pw_gid);
    return w;
}

// Takes the effective ids, the ones the kernel goes by when this process opens a file, and not the
// real ones.
Who this_user() {
    Who w;
    w.uid = ::geteuid();
    w.gid = ::getegid();
    w.name = user_name(w.uid);
    // With a size of 0 getgroups stores nothing and returns how many groups there are, which sizes
    // the list for the second call.
    int count = ::getgroups(0, nullptr);
    w.groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, w.groups.data()) < 0) w.groups.clear();
    // POSIX leaves open whether getgroups includes the effective group, so it is added by hand.
    // This also leaves one group in the list when the call above failed and the list was cleared.
    w.groups.push_back(w.gid);
    return w;
}

// The result borrows the group list of w instead of copying it. It is valid only while that Who
// lives and its groups are not changed, so never keep one made from a temporary.
FileUser as_file_user(const Who& w) {
    FileUser u;
    u.uid = w.uid;
    u.gid = w.gid;
    u.groups = w.groups.data();
    u.group_count = w.groups.size();
    return u;
}

bool in_group(const Who& w, gid_t gid) { return file_user_in_group(as_file_user(w), gid); }

constexpr int may_read = file_may_read, may_write = file_may_write, may_enter = file_may_enter;

// True only when every bit asked for is granted: with may_write | may_enter, a directory that
// gives just one of the two fails. The answer comes from the mode bits because access(2) would
// speak for the running process, not for the user named with --as.
bool may(const struct stat& st, const Who& w, int bits) {
    return (shared_file_access(st, as_file_user(w)) & bits) == bits;
}

// A name from the files (code page 437) as the sysop's terminal shows it.
std::string shown(const Text& t) { return cp437_text_to_utf8(t.view()); }

// The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID and
// sticky: a directory's 042775 becomes "2775", a plain file's 0100664 becomes "0664". Four digits
// and the end mark fit the buffer.
std::string octal_mode(mode_t mode) {
    char s[8];
    std::snprintf(s, sizeof s, "%04o", static_cast<unsigned>(mode & 07777));
    return s;
}

std::string owned(const struct stat& st) {
    return "owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid) + ", mode " + octal_mode(st.st_mode);
}

// PLAYER.DAT, once found: the group that advice may name.
bool player_known = false;
// Means nothing until check_player_file has set player_known. grant and may_advise_joining read it
// here because they are not passed the Game.
struct stat player_stat {};

// A group the user may be told to join: PLAYER.DAT's own, when it may write
// PLAYER.DAT, and never root's. Joining any other would give the user more
// than the casino's files.
bool may_advise_joining(gid_t gid) {
    // With PLAYER.DAT at mode 0664 and a group other than root's the answer is yes for that group;
    // at 0644 it is no, as a member would still be unable to write the file.
    return player_known && gid == player_stat.st_gid && gid != 0 && (player_stat.st_mode & S_IWGRP);
}

// The shortest change of mode bits or groups that gives the user bits
// ("rw", "wx") on the file.
std::string grant(const std::string& path, const struct stat& st, const Who& w, const std::string& bits) {
    // The owner is judged by the owner bits alone, even where the group or others have more, so
    // for an owner no change of group or group bits would help. That is why this case comes before
    // the group ones.
    if (st.st_uid == w.uid) return "chmod u+" + bits + " " + path;
    std::string group = group_name(st.st_gid);
    // A member only lacks the bits. The cases after this one are for users outside the file's
    // group, where a change of mode alone would not reach them.
    if (in_group(w, st.st_gid)) return "chmod g+" + bits + " " + path;
    if (may_advise_joining(st.st_gid))
        return "add " + w.name + " to PLAYER.DAT's group " + group + " (usermod -aG " + group + " " + w.name +
               ", then a new login) and chmod g+" + bits + " " + path +
               (st.st_uid != 0 ? "; or run the door as " + user_name(st.st_uid) : std::string());
    // Here the user already shares PLAYER.DAT's group but the file carries another one. Moving the
    // file to that group is enough, and the user joins nothing new.
    if (player_known && player_stat.st_gid != 0 && in_group(w, player_stat.st_gid))
        return "give it PLAYER.DAT's group: chgrp " + group_name(player_stat.st_gid) + " " + path + " && chmod g+" +
               bits + " " + path;
    // Never "run the door as root": a door faces callers nobody vetted.
    return (st.st_uid != 0 ? "run the door as " + user_name(st.st_uid) + ", or give " : std::string("give ")) + path +
           " a group of its own that only the door's users share (never root's) and chmod g+" + bits;
}

// ---------------------------------------------------------------- the files

struct Game {
    std::string dir;        // with its trailing separator
    Who who;
    // Set as soon as PLAYER.DAT is seen to be a plain file, even if the user turns out unable to
    // read it. The player field holds zeros until then and must not be consulted.
    bool player_found = false;
    struct stat player{};   // PLAYER.DAT, when found
    bool player_writable = false;
    std::int64_t records = 0;
    // Counts from 1, while the drop file's first line counts from 0: index 0 is record 1. The
    // value 0 means that no record is known.
    std::int32_t record = 0;  // the record the visit plays, once known
    std::string node;
};

// Every directory on the way must let the user through.
bool check_way_in(const Game& g) {
    // Tests each longer piece of the path that ends before a slash or at the end. "/bbs/kelm/"
    // gives "/bbs" at 4, "/bbs/kelm" at 9 and the whole text at 10. The first directory that shuts
    // the user out ends the walk, since nothing below it can be reached.
    std::string full = g.dir;
    if (full[0] != '/') {
        char cwd[PATH_MAX];
        // Without a working directory the relative path cannot be completed, so the way in goes
        // unjudged and the other checks carry on.
        if (::getcwd(cwd, sizeof cwd) == nullptr) return true;
        full = std::string(cwd) + "/" + full;
        say(Verdict::note, "the game directory is relative: the door takes it from its working directory (the "
                           "BBS's start-up directory), here " + std::string(cwd));
    }
    for (std::size_t at = 1; at <= full.size(); ++at) {
        if (at < full.size() && full[at] != '/') continue;
        std::string step = full.substr(0, at);
        struct stat st {};
        if (::stat(step.c_str(), &st) != 0) continue;  // reported below as the directory itself
        if (S_ISDIR(st.st_mode) && !may(st, g.who, may_enter)) {
            say(Verdict::refused,
                "user " + g.who.name + " may not enter " + step + " (" + owned(st) +
                    "): the door cannot reach PLAYER.DAT and stops at FILE NOT FOUND (exit code 2)",
                grant(step, st, g.who, "x"));
            return false;
        }
    }
    return true;
}

// Returns false when the directory cannot be used at all. tool_check then leaves out the checks of
// the files in it, which could only repeat the same trouble in other words.
bool check_game_dir(Game& g) {
    if (game_dir_length(g.dir) > game_dir_max_length) {
        say(Verdict::refused,
            "the game directory's path has " + std::to_string(game_dir_length(g.dir)) + " characters, more than the " +
                std::to_string(game_dir_max_length) + " the casino takes: the door stops at PATH TOO LONG (exit code 2)",
            "give the door a shorter path to it, such as a symbolic link /bbs/kelm to the directory");
        return false;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to the directory is accepted; the advice above for a
    // path that is too long depends on that.
    if (::stat(g.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say(Verdict::refused, "no directory " + g.dir + ": the door stops at FILE NOT FOUND (exit code 2)",
            "give the host game's directory, the one with PLAYER.DAT, as the first argument");
        return false;
    }
    if (!check_way_in(g)) return false;
    say(Verdict::ok, "game directory " + g.dir + " (" + std::to_string(game_dir_length(g.dir)) + " of " +
                         std::to_string(game_dir_max_length) + " characters), " + owned(st));
    return true;
}

void check_player_file(Game& g) {
    std::string path = find_dos_file(Text(g.dir), "PLAYER.DAT").str();
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link and show the file behind it, and
    // the test for a link below could never succeed.
    if (::lstat(path.c_str(), &st) != 0) {
        say(Verdict::refused, "no PLAYER.DAT in " + g.dir + ": the door stops at FILE NOT FOUND (exit code 2)",
            "give the host game's directory as the first argument");
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        say(Verdict::refused, path + " is a symbolic link, which the door never opens a record file through: "
                                     "FILE NOT FOUND (exit code 2)",
            "put the file itself there, or give the directory the link points into");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        say(Verdict::refused, path + " is not a plain file: FILE NOT FOUND (exit code 2)",
            "give the host game's directory, the one with its PLAYER.DAT, as the first argument");
        return;
    }
    // Recorded before the permission tests, so that advice about an unreadable PLAYER.DAT, and
    // about every file after it, can already name its group.
    g.player_found = true;
    g.player = st;
    player_known = true;
    player_stat = st;
    // This and the path set next must come before the later checks: read_player_record is handed
    // only a number, and the modes suggested by like_player_file are meant to match PLAYER.DAT's.
    shared_files_set_model(path);
    player_file_path = Text(path);
    // The division drops a partial record at the end, so records counts whole ones only. Were a
    // record 100 bytes long, a file of 250 bytes would have 2 records and a rest of 50.
    g.records = st.st_size / player_record_size;
    // Leaving here keeps player_writable false, and like_player_file then falls back to the plain
    // grant.
    if (!may(st, g.who, may_read)) {
        say(Verdict::refused, "user " + g.who.name + " may not read " + path + " (" + owned(st) +
                                  "): FILE NOT FOUND (exit code 2)",
            grant(path, st, g.who, "rw"));
        return;
    }
    g.player_writable = may(st, g.who, may_write);
    std::string size = std::to_string(g.records) + " records of " + std::to_string(player_record_size) + " bytes";
    std::int64_t rest = st.st_size - g.records * player_record_size;
    // One finding at most comes out of this chain, the most pressing first. A file shorter than a
    // single record counts 0 records but is reported for its stray bytes, as that branch comes
    // before the one for an empty file.
    if (!g.player_writable)
        say(Verdict::problem,
            path + ": " + size + ", but user " + g.who.name + " may not write it (" + owned(st) +
                "): no change of gold can be recorded",
            grant(path, st, g.who, "rw"));
    else if (rest != 0)
        say(Verdict::problem,
            path + ": " + size + " and " + std::to_string(rest) +
                " bytes more, which are no record: the file is not a whole player file",
            "check that it is the host game's own PLAYER.DAT; the casino never reads or writes those bytes");
    else if (g.records == 0)
        say(Verdict::problem, path + " holds no record: no caller has a character to play",
            "let the host game make its characters first (or dodode-tool demo DIR for a trial)");
    else
        say(Verdict::ok, path + ": " + size + ", user " + g.who.name + " may read and write it (" + owned(st) + ")");
}

// number counts from 1 and named_by is the source shown to the sysop, "LOCAL" or the drop file's
// name. With 10 records, number 10 (index 9) is the last that passes; 11 is past the end, and 0
// comes from an index of -1.
void check_record(Game& g, std::int32_t number, const std::string& named_by) {
    // Stored before any test, because check_run_dir needs the number for the record's lock file.
    g.record = number;
    if (!g.player_found) return;
    if (number < 1) {
        say(Verdict::problem, named_by + " names no record (index " + std::to_string(number - 1) +
                                  "): the visit would read and write nothing",
            "line 1 of the drop file is the caller's record index in PLAYER.DAT, from 0");
        return;
    }
    if (number > g.records) {
        say(Verdict::problem,
            named_by + " names record " + std::to_string(number) + " (index " + std::to_string(number - 1) +
                "), but PLAYER.DAT has " + std::to_string(g.records) +
                " whole records: the caller would play with no gold and nothing would be stored",
            "line 1 of the drop file is the caller's record index in PLAYER.DAT, from 0");
        return;
    }
    // Fills the shared player_record, from which the next statement takes the name. The range
    // tests above have to come first, so that only a record lying whole in the file is asked for.
    read_player_record(number);
    say(Verdict::ok, named_by + " names record " + std::to_string(number) + " (index " + std::to_string(number - 1) +
                         "), \"" + shown(player_name(player_record)) + "\", whole in PLAYER.DAT");
}

// How the book names a refusal, so the sysop finds its lines there.
std::string in_the_log(Refusal reason) {
    return std::string("; in the log: refused reason=") + book_kind_name(refusal_kinds, reason);
}

void check_drop_file(Game& g, const std::string& node) {
    // g.record stays 0 on this path, so check_run_dir looks at no record lock either.
    if (node.empty()) {
        say(Verdict::note, "no node given: no drop file checked (dodode-tool check DIR NODE)");
        return;
    }
    // Compared in capitals, so "local" and "Local" count too. check_run_dir makes the same test,
    // and the two must stay alike.
    if (upper_case(Text(node)) == "LOCAL") {
        say(Verdict::note, "LOCAL: a local visit as the first character, no drop file");
        check_record(g, 1, "LOCAL");
        return;
    }
    // The door takes its node argument for a name before it looks for any
    // file: one it cannot take gets its usage screen, whatever is on disk.
    if (!control_node_name_valid(node)) {
        say(Verdict::refused, "\"" + node + "\" is no node the door takes (LOCAL, or 1 to 32 letters, digits, _ or -): "
                              "it shows its usage screen (exit code 0)",
            "pass the node's number, as the BBS numbers its nodes");
        return;
    }
    std::string path = find_dos_file(Text(g.dir), Text("INFO." + node)).str();
    struct stat st {};
    // Unlike PLAYER.DAT, the drop file may be a symbolic link: stat follows it, and the tests
    // below judge the file it leads to.
    if (::stat(path.c_str(), &st) != 0) {
        struct stat link {};
        // stat has failed, so if lstat finds the name it is a link that leads nowhere. The two
        // cases are told apart because the door shows a different message and logs a different
        // reason for each.
        bool dangling = ::lstat(path.c_str(), &link) == 0;
        if (dangling)
            say(Verdict::refused, path + " is a symbolic link to nothing: DROP FILE NOT READABLE (exit code 0" + in_the_log(Refusal::drop_file_unreadable) + ")",
                "let the host game write the drop file there");
        else
            say(Verdict::refused, "no " + path + ": the door stops at DROP FILE NOT FOUND (exit code 0" + in_the_log(Refusal::drop_file_missing) + ")",
                "check the node number the BBS passes, and that the host game writes INFO." + node +
                    " before it starts the casino");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        say(Verdict::refused, path + " is not a plain file: DROP FILE NOT READABLE (exit code 0" + in_the_log(Refusal::drop_file_unreadable) + ")",
            "remove it; the host game writes the drop file there");
        return;
    }
    if (!may(st, g.who, may_read)) {
        say(Verdict::refused, "user " + g.who.name + " may not read " + path + " (" + owned(st) +
                                  "): DROP FILE NOT READABLE (exit code 0" + in_the_log(Refusal::drop_file_unreadable) + ")",
            grant(path, st, g.who, "r"));
        return;
    }
    DropFileValues drop = read_drop_file(Text(path));
    std::string who = "\"" + shown(drop.caller_name) + "\"";
    // A port of 0 does not stop the door, so this is a problem and not a refusal, and the record
    // below is still checked.
    if (drop.com_port == 0)
        say(Verdict::problem,
            path + ": the caller " + who + " on COM port 0, which makes the visit a local one: a caller on the "
                                           "line sees nothing of it",
            "line 9 of the drop file is the COM port; the host game writes 0 only for a player at the node's keyboard");
    else
        say(Verdict::ok, path + ": the caller " + who + ", COM port " + std::to_string(drop.com_port) + ", " +
                             std::to_string(drop.baud_rate) + " bps");
    check_record(g, drop.player_number, "INFO." + node);
}

// How a file or folder the door keeps may be made the user's: PLAYER.DAT's
// group and the mode the door gives its own (a folder's with its search and
// set-group-ID bits), when the user may write PLAYER.DAT, else the plain grant.
std::string like_player_file(const Game& g, const std::string& path, const struct stat& st, bool directory,
                             const std::string& bits) {
    // Copying PLAYER.DAT's group and mode helps only a user whom those already let write. An owner
    // needs no more than a change of the owner bits, which grant gives.
    if (!g.player_writable || st.st_uid == g.who.uid) return grant(path, st, g.who, bits);
    std::string mode = octal_mode(shared_file_mode(directory));
    std::string group = group_name(g.player.st_gid);
    // Through PLAYER.DAT's group or its others' bits the group does it; as
    // PLAYER.DAT's owner outside its group, only owning it does.
    bool through_group = in_group(g.who, g.player.st_gid) || (g.player.st_mode & S_IWOTH);
    if (through_group) return "give it PLAYER.DAT's group and mode: chgrp " + group + " " + path + " && chmod " + mode + " " + path;
    return "make it " + g.who.name + "'s: chown " + g.who.name + ":" + group + " " + path + " && chmod " + mode + " " + path;
}

// A name the door creates in dir when it is missing: may the user do so?
bool may_create_in(const Game& g, const std::string& dir, struct stat& dir_stat) {
    // dir_stat is also a result: callers print the directory's owner and mode from it after a
    // false answer. If stat fails it keeps what the caller put in, which is zeros here.
    if (::stat(dir.c_str(), &dir_stat) != 0) return false;
    // Making a file takes both write and search permission on the directory. A group member facing
    // mode 0755 may enter and list it, yet create nothing.
    return S_ISDIR(dir_stat.st_mode) && may(dir_stat, g.who, may_write | may_enter);
}

// Keeps the slash: "/var/log/casino.log" gives "/var/log/" and "/casino.log" gives "/", not an
// empty text. A name without a slash lies in the working directory, ".".
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

void check_config(const Game& g) {
    std::string path = find_dos_file(Text(g.dir), "DODODE.CFG").str();
    struct stat st {};
    // With lstat a link to nothing counts as present and reaches the link test below, instead of
    // being taken for a missing file that the first visit would create.
    if (::lstat(path.c_str(), &st) != 0) {
        struct stat dir {};
        if (may_create_in(g, g.dir, dir))
            say(Verdict::ok, "DODODE.CFG is missing; the first visit creates it (user " + g.who.name +
                                 " may create files in " + g.dir + ")");
        else
            say(Verdict::refused,
                "DODODE.CFG is missing and user " + g.who.name + " may not create it in " + g.dir + " (" + owned(dir) +
                    "): the door stops at ERROR CREATING (exit code 0)",
                grant(g.dir, dir, g.who, "wx") + "; or make it now: dodode-tool config " + g.dir +
                    " --jackpot 100000, then give it PLAYER.DAT's group and mode");
        return;
    }
    // A link or a special file stops the door, hence a refusal. The findings further down leave it
    // running with the slot machine shut and are therefore problems.
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
        say(Verdict::refused,
            path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a plain file") +
                ": the door never uses it and stops at ERROR CREATING (exit code 0)",
            "remove it; the next visit creates the file");
        return;
    }
    // What the door does with a DODODE.CFG that gives no whole record: it
    // goes on with the bytes it gave, and the slot machine takes no coin.
    const std::string no_coin = ": the door starts with what it gives (a short one's bytes, else an empty name and "
                                "a jackpot of 0) and tells the sysop, and the slot machine takes no coin";
    if (!may(st, g.who, may_read)) {
        say(Verdict::problem, "user " + g.who.name + " may not read " + path + " (" + owned(st) + ")" + no_coin,
            like_player_file(g, path, st, false, "rw"));
        return;
    }
    if (!may(st, g.who, may_write)) {
        say(Verdict::problem,
            "user " + g.who.name + " may not write " + path + " (" + owned(st) +
                "): the jackpot cannot be stored, so no coin goes into the slot machine",
            like_player_file(g, path, st, false, "rw"));
        return;
    }
    // Only a short file is reported; one of exactly casino_config_size bytes or more passes.
    if (st.st_size < casino_config_size) {
        say(Verdict::problem,
            path + " has " + std::to_string(st.st_size) + " bytes, less than the " + std::to_string(casino_config_size) +
                " of a whole record" + no_coin,
            "remove it (the next visit creates a new one) or restore it from a copy");
        return;
    }
    say(Verdict::ok, path + ": user " + g.who.name + " may read and write it (" + owned(st) + ")");
}

// Reports nothing worse than a problem, since the door runs on without its log.
void check_log(const Game& g) {
    if (setting_log_off()) {
        say(Verdict::note, "DODODE_LOG=off: the door keeps no log");
        return;
    }
    std::string path = casino_log_path(Text(g.dir));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        struct stat dir {};
        // Taken from the log's own path and not from g.dir, because the log need not lie in the
        // game directory.
        std::string in = directory_of(path);
        // A false answer covers both a missing directory and one the user may not write. The stat
        // calls in the other branch ask again which it was, to choose between advice on
        // permissions and advice to create the directory.
        if (may_create_in(g, in, dir))
            say(Verdict::ok, path + " is missing; the first visit creates it");
        else
            say(Verdict::problem,
                path + " is missing and user " + g.who.name + " may not create it in " + in +
                    (::stat(in.c_str(), &dir) == 0 ? " (" + owned(dir) + ")" : std::string(", which does not exist")) +
                    ": the door keeps no log (one line on standard error each visit)",
                ::stat(in.c_str(), &dir) == 0 ? grant(in, dir, g.who, "wx") : "create the directory, or set DODODE_LOG");
        return;
    }
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
        say(Verdict::problem,
            path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a plain file") +
                ": the door never writes through it and keeps no log",
            "remove it; the next visit creates the file");
        return;
    }
    // Only writing is asked for, where DODODE.CFG must be readable too.
    if (!may(st, g.who, may_write)) {
        say(Verdict::problem,
            "user " + g.who.name + " may not write " + path + " (" + owned(st) +
                "): the door keeps no log (one line on standard error each visit)",
            like_player_file(g, path, st, false, "rw"));
        return;
    }
    say(Verdict::ok, path + ": user " + g.who.name + " may write it (" + owned(st) + ")");
}

// A lock file of the run area: the record's (the door refuses the visit
// without it), the jackpot's (no coin without it) and the node's (no control
// socket without it).
void check_lock_file(const Game& g, const std::string& area, const std::string& name, Verdict without,
                     const std::string& what_without) {
    // The caller passes in without and what_without how bad the loss of this lock is and what
    // follows from it, as the same fault ends a visit for one lock and only closes the slot
    // machine for another.
    std::string path = area + "/" + name;
    struct stat st {};
    bool there = ::lstat(path.c_str(), &st) == 0;
    // A null pointer stands for a missing file. The two good verdicts return without a line, so a
    // sysop sees lock files only when something is wrong with them.
    switch (shared_lock_file_verdict(there ? &st : nullptr, as_file_user(g.who))) {
    case LockFile::usable:
    case LockFile::made_when_missing:
        return;
    case LockFile::not_a_file:
        say(without, path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a plain file") + what_without,
            "remove it; the next door makes the lock file");
        return;
    case LockFile::shut_out:
        say(without, "user " + g.who.name + " may not open " + path + " for writing (" + owned(st) + ")" + what_without,
            like_player_file(g, path, st, false, "rw"));
        return;
    }
}

void check_run_dir(const Game& g) {
    // g.dir ends in a slash, so the name can be added directly.
    std::string path = g.dir + ".dodode";
    struct stat st {}, dir {};
    bool there = ::lstat(path.c_str(), &st) == 0;
    ::stat(g.dir.c_str(), &dir);
    // Points into g.who's group list, which outlives this function.
    FileUser u = as_file_user(g.who);
    // Without a run area the door refuses every visit that names a record.
    const std::string refused = ": the door stops every visit at NO LOCK FOR THE CHARACTER (exit code 0)";
    // Only the two good verdicts leave the switch and go on to the lock files. Each of the others
    // has already refused the visit, so a look at single locks would add nothing.
    switch (shared_run_area_verdict(there ? &st : nullptr, dir, u)) {
    case RunArea::made_when_missing:
    case RunArea::usable:
        break;
    case RunArea::cannot_make:
        say(Verdict::refused,
            path + "/ is missing and user " + g.who.name + " may not create it in " + g.dir + " (" + owned(dir) + ")" + refused,
            grant(g.dir, dir, g.who, "wx"));
        return;
    case RunArea::not_a_directory:
        say(Verdict::refused, path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a directory") + refused,
            "remove it; the next door makes the directory");
        return;
    case RunArea::not_trusted:
        say(Verdict::refused,
            path + "/ (" + owned(st) + ") opens the casino's locks to users who may not write PLAYER.DAT" + refused,
            "remove it (the next door makes it again), or " +
                (g.player_writable ? like_player_file(g, path, st, true, "rwx")
                                   : std::string("give it PLAYER.DAT's owner, group and mode")));
        return;
    case RunArea::shut_out:
        say(Verdict::refused, "user " + g.who.name + " may not make files in " + path + "/ (" + owned(st) + ")" + refused,
            like_player_file(g, path, st, true, "rwx"));
        return;
    }
    // A run area of the user's own (or made now) is brought to PLAYER.DAT's
    // group, which only a member (or root) can give.
    bool own = !there || st.st_uid == g.who.uid;
    // Arises when the user writes PLAYER.DAT as its owner, or through the bits for others, without
    // being in its group. The test for group write permission is there because otherwise no other
    // members of the group would be shut out. player_found guards against judging by a zeroed
    // g.player.
    if (own && g.player_found && g.who.uid != 0 && !in_group(g.who, g.player.st_gid) && (g.player.st_mode & S_IWGRP))
        say(Verdict::note,
            path + "/ is " + g.who.name + "'s, who is not in PLAYER.DAT's group " + group_name(g.player.st_gid) +
                ": the door keeps it its own user's only, and doors run as the group's other users are refused",
            may_advise_joining(g.player.st_gid)
                ? "add " + g.who.name + " to the group (usermod -aG " + group_name(g.player.st_gid) + " " + g.who.name +
                      ", then a new login), or run every door as " + g.who.name
                : "run every door as " + g.who.name);
    else if (!there)
        say(Verdict::ok, path + "/ is missing; the first door creates it");
    else
        say(Verdict::ok, path + "/: user " + g.who.name + " may make its locks and its node's socket there (" +
                             owned(st) + ")");
    // Without a node, or with an index below 0, there is no record and so no lock to look at.
    if (g.record >= 1)
        check_lock_file(g, path, shared_record_lock_name(g.record), Verdict::refused,
                        ": the door refuses this character every time at NO LOCK FOR THE CHARACTER (exit code 0)");
    // The jackpot's lock is checked on every run that gets this far, with or without a node, since
    // it belongs to no single record or node.
    check_lock_file(g, path, "config.lock", Verdict::problem,
                    ": no coin goes into the slot machine, as the jackpot cannot be changed");
    if (!g.node.empty() && upper_case(Text(g.node)) != "LOCAL")
        check_lock_file(g, path, "node-" + g.node + ".lock", Verdict::problem,
                        ": no control socket, so dodode-tool watch and nodes cannot see the node");
}

void check_settings() {
    bool any = false;
    for (std::size_t i = 0; i < door_setting_count; ++i) {
        const DoorSetting& s = door_settings[i];
        const char* value = std::getenv(s.name);
        // A variable set to an empty text counts as unset.
        if (value == nullptr || *value == '\0') continue;
        bool own = std::string_view(s.name).substr(0, 7) == "DODODE_";
        // Noted before the value is judged, so a wrong DODODE_ value also prevents the closing
        // note about defaults.
        any = any || own;
        std::string problem = setting_problem(s);
        if (!problem.empty()) {
            // A setting whose otherwise is null has no value to fall back on, so a bad value is a
            // refusal; the others are reported as problems.
            say(s.otherwise == nullptr ? Verdict::refused : Verdict::problem, problem,
                std::string("give ") + s.name + " " + s.expected + ", or leave it unset");
            continue;
        }
        // Good values are listed only for names starting with "DODODE_". Other variables in the
        // table show up only when their value is wrong.
        if (own) say(Verdict::ok, std::string(s.name) + "=" + value);
    }
    LinkSpec link;
    if (setting_link(link) && (link.form == LinkForm::descriptor || link.form == LinkForm::tcp ||
                               link.form == LinkForm::unix_socket))
        say(Verdict::note, "DODODE_LINK=" + setting_link_text() +
                               ": the BBS makes that link when it starts the door; check does not try it");
    if (setting_link(link) && link.form == LinkForm::device) {
        struct stat st {};
        // A terminal line is a character device, so a plain file or a directory at that path is
        // refused. stat follows links, and a link to the serial device passes.
        if (::stat(link.where.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            say(Verdict::refused, "DODODE_LINK=" + link.where + " is no terminal device: DODODE REQUIRES A FOSSIL DRIVER",
                "name the serial line the modem is on, such as /dev/ttyS0");
    }
    if (!any) say(Verdict::note, "no DODODE_ setting in this environment: the door uses its defaults");
}

// Writes to standard error, keeping findings alone on standard output, and returns the usage code
// so that callers can return its result directly.
int check_usage(const std::string& message) {
    std::fprintf(stderr, "dodode-tool: %s\nusage: dodode-tool check GAME_DIR [NODE] [--as USER]\n", message.c_str());
    return exit_usage;
}

}  // namespace

int tool_check(int argc, char** argv) {
    std::vector<std::string> plain;
    std::string as;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--as") {
            if (i + 1 >= argc) return check_usage("--as needs a user");
            as = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            // rfind with position 0 is a test for the prefix. "--all" is refused as unknown, while
            // "-x" with a single dash is taken as a directory or node.
            return check_usage("unknown option: " + a);
        } else {
            plain.push_back(a);
        }
    }
    if (plain.empty() || plain.size() > 2) return check_usage("check takes the game directory and a node");
    // Must come before the line that calls back() on this text, which is undefined for an empty
    // string.
    if (plain[0].empty()) return check_usage("the game directory is empty");
    Game g;
    // The checks add file names straight onto g.dir, so "/bbs/kelm" has to become "/bbs/kelm/"
    // here.
    g.dir = plain[0].back() == '/' ? plain[0] : plain[0] + "/";
    if (!as.empty()) {
        std::optional<Who> w = find_user(as);
        if (!w) return check_usage("no such user: " + as);
        g.who = *w;
    } else {
        g.who = this_user();
    }
    std::string node = plain.size() > 1 ? plain[1] : std::string();
    g.node = node;
    // Starts the tally afresh, so a second call in the same process does not count the first one's
    // findings.
    findings = Findings{};

    std::printf("Checking %s%s as %s (uid %u)\n", g.dir.c_str(), node.empty() ? "" : (" node " + node).c_str(),
                g.who.name.c_str(), static_cast<unsigned>(g.who.uid));
    // The note is left out when --as was given, even for root, as the user was then chosen on
    // purpose.
    if (g.who.uid == 0 && as.empty())
        say(Verdict::note, "checked as root, who may read and write everything: give --as USER for the user the "
                           "BBS runs the door as");
    if (check_game_dir(g)) {
        check_player_file(g);
        check_drop_file(g, node);
        check_config(g);
        check_log(g);
        check_run_dir(g);
    }
    // Runs even when the directory was refused, because the settings come from the environment and
    // do not depend on it.
    check_settings();

    if (findings.refusals > 0)
        std::printf("The door would refuse this visit (%d refusal%s, %d other problem%s).\n", findings.refusals,
                    findings.refusals == 1 ? "" : "s", findings.problems, findings.problems == 1 ? "" : "s");
    else if (findings.problems > 0)
        std::printf("The door would start, with %d problem%s to put right.\n", findings.problems,
                    findings.problems == 1 ? "" : "s");
    else
        std::printf("No problems found.\n");
    // Refusals and problems give the same exit code 1; only the printed sentence tells them apart.
    // Usage errors have returned 2 before any check ran.
    return findings.refusals + findings.problems > 0 ? exit_problem : exit_ok;
}
