/*
 * Inspects and signals processes by pid, through system calls and the text files of Linux's /proc.
 * Pids given to adopt_detached_child wait in a mutex-guarded set until process_exists finds them
 * ended and reaps them. To kill a server together with its helpers, group_leading_children must
 * run while the server is still alive, because orphaned children get a new parent and no longer
 * match; its result then goes to kill_groups.
 */
#include "daemon/process_control.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include "daemon/listeners.hpp"

namespace vt::daemon {
namespace {

// kill() reads 0 and negative ids as groups or a broadcast, and a value above INT_MAX would turn
// into a different id when cast to pid_t.
bool names_one_process(long pid) { return pid > 0 && pid <= INT_MAX; }

std::mutex adopted_mutex;
std::set<long> adopted;

// Collects an adopted child that has ended. True when it has (or was collected elsewhere).
bool collect_if_ended(long pid) {
  std::lock_guard<std::mutex> lock(adopted_mutex);
  // Children that were not adopted are left alone, so that whoever started them can still collect
  // their exit status.
  if (!adopted.count(pid)) return false;
  int status = 0;
  // WNOHANG returns 0 at once while the child runs, so holding the lock here does not block other
  // threads for long.
  pid_t got = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (got == static_cast<pid_t>(pid) || (got < 0 && errno == ECHILD)) {
    adopted.erase(pid);
    return true;
  }
  return false;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, ...
std::vector<std::string_view> stat_fields(const std::string& stat) {
  // The command name may itself hold spaces and ")", so the last one is taken: "41 (a) b) S 1 41"
  // leaves "S 1 41".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  return split_fields(std::string_view(stat).substr(close + 1));
}

}  // namespace

bool process_exists(long pid) {
  if (!names_one_process(pid)) return false;
  // Must come before kill(), which also succeeds for a zombie.
  if (collect_if_ended(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto fields = stat_fields(stat);
  // Without a readable stat file the answer of kill() stands; Z is a zombie and X a dead process.
  return fields.empty() || (fields[0] != "Z" && fields[0] != "X");
}

int send_signal(long pid, int sig) {
  if (!names_one_process(pid)) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

std::vector<long> group_leading_children(long pid) {
  std::vector<long> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc)) {
    // /proc also holds names such as "meminfo", which give no integer.
    auto child = parse_integer(entry->d_name);
    if (!child || *child <= 0 || *child == pid) continue;
    const std::string stat = read_small_file("/proc/" + std::string(entry->d_name) + "/stat");
    auto fields = stat_fields(stat);
    // A process can end between the listing and this read, which leaves no fields.
    if (fields.size() < 3) continue;
    // Field 1 is the parent and field 2 the process group. For pid 100, process 250 counts with "S
    // 100 250" but not with "S 100 100", where it shares its parent's group.
    if (parse_integer(fields[1]) == pid && parse_integer(fields[2]) == *child) children.push_back(*child);
  }
  ::closedir(proc);
  return children;
}

void kill_groups(const std::vector<long>& leaders) {
  for (long leader : leaders) {
    if (names_one_process(leader)) ::killpg(static_cast<pid_t>(leader), SIGKILL);
  }
}

std::optional<long> session_of(long pid) {
  if (!names_one_process(pid)) return std::nullopt;
  pid_t sid = ::getsid(static_cast<pid_t>(pid));
  if (sid < 0) return std::nullopt;
  return static_cast<long>(sid);
}

void adopt_detached_child(long pid) {
  std::lock_guard<std::mutex> lock(adopted_mutex);
  adopted.insert(pid);
}

std::vector<std::string> process_arguments(long pid) {
  std::vector<std::string> args;
  if (!names_one_process(pid)) return args;
  std::string raw = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::istringstream in(raw);
  // Each argument ends in a NUL, so "a\0b\0" gives two entries and no empty one after them.
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

std::optional<std::string> process_working_dir(long pid) {
  if (!names_one_process(pid)) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts a long path silently, so a completely filled buffer is treated as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

std::optional<std::string> live_working_dir(long pid) {
  auto path = process_working_dir(pid);
  if (!path) return std::nullopt;
  // A removed folder reads as "<path> (deleted)": its path leads nowhere, or to another folder.
  struct stat own {}, named {};
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  if (::stat(link.c_str(), &own) != 0 || ::stat(path->c_str(), &named) != 0) return std::nullopt;
  // The /proc link reaches the real folder even after its removal; the same device and inode prove
  // that the path still names it.
  if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) return std::nullopt;
  return path;
}

}  // namespace vt::daemon
