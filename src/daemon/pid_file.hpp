#pragma once
// The pid file: the decimal process id of the detached server of one configuration folder.
#include <optional>
#include <string>

namespace vt::daemon {

struct PidFileContent {
  bool present = false;     // the file exists
  std::optional<long> pid;  // its integer; nothing when unreadable or no integer
};

// Reads the file (surrounding white space stripped, the text read as int() reads it).
PidFileContent read_pid_file(const std::string& path);

// Writes the pid as decimal text without a line end, replacing the file in one step.
// Throws vt::Error (OSError) when it cannot be written.
void write_pid_file(const std::string& path, long pid);

// Removes the file; a missing file is no error, any other failure raises OSError.
void remove_pid_file(const std::string& path);

}  // namespace vt::daemon
