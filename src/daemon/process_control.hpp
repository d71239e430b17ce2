#pragma once
// Processes on POSIX systems, by process id: existence, signals, the session, the children that
// lead process groups of their own, and the command line of a running process.
#include <optional>
#include <string>
#include <vector>

namespace vt::daemon {

// True when the process exists and has not ended. A process of another user, which this one may
// not signal, exists; one that has ended but was not yet collected by its parent (a zombie) does
// not. Ids that name no single process (0, negative, out of range) never exist.
bool process_exists(long pid);

// Sends `sig` to the process; returns 0 or the errno of the failure (ESRCH for ids that name no
// single process, so that no group or broadcast signal can ever be sent from here).
int send_signal(long pid, int sig);

// The children of `pid` that lead a process group of their own (a helper program that a server
// started in its own group, such as a llama-server). Empty where the system does not tell.
std::vector<long> group_leading_children(long pid);

// SIGKILL to each of these process groups; failures are ignored.
void kill_groups(const std::vector<long>& leaders);

// The session id of the process, nothing when it cannot be read.
std::optional<long> session_of(long pid);

// Records a detached child of this process, which nobody else waits for: the existence test
// collects it once it has ended, so that it does not linger as a zombie.
void adopt_detached_child(long pid);

// The command-line arguments of a running process and its working folder (Linux /proc); empty
// when they cannot be read.
std::vector<std::string> process_arguments(long pid);
std::optional<std::string> process_working_dir(long pid);

// The working folder of a running process while its path still leads to that folder; nothing
// when it cannot be read, or once the folder has been removed (or its path names another).
std::optional<std::string> live_working_dir(long pid);

}  // namespace vt::daemon
