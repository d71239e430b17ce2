#pragma once
// The daemon's operations call one another, and the configuration module's functions,
// through the daemon module's attributes at call time: replacing one of them on the module
// (as tests do) replaces it for every caller, as it would in a module written in Python.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "daemon/listeners.hpp"

namespace vt::daemon {

inline constexpr const char* kModuleName = "vantrel_anpr.vantrel_anpr_server_daemon";

// The daemon module's attribute `name`.
pybind11::object module_attr(const char* name);

enum class Platform { Windows, Darwin, Other };

// The operating system as platform.system() names it at call time.
Platform current_platform();

namespace call {

std::string config_dir();                                    // get_config_dir()
// _check_start_config(path, host, port, threads, address_only=, file_required=, models=[,
// working_dir=]): (config, origins)
pybind11::tuple check_start_config(pybind11::handle path, pybind11::handle host, pybind11::handle port,
                                   pybind11::handle threads, bool address_only, bool models, bool file_required,
                                   const std::optional<std::string>& working_dir);
std::string pid_file();                                      // get_pid_file()
std::optional<long> read_our_pid();
std::vector<Listener> list_listening_ports();
std::vector<Listener> lsof_listeners();
std::optional<long> find_pid_on_port(long port);
std::optional<long> port_for_pid(long pid);
bool is_process_alive(long pid);
void kill_pid(long pid);
void kill_pid_with_signal(long pid, bool force);
pybind11::object query_health(long port, const std::string& host);
bool is_anpr_server(long port, const std::string& host);
pybind11::object query_version(const std::string& host, long port);
pybind11::list find_all_servers();
void print_server_table(pybind11::handle servers);
pybind11::dict get_status();
pybind11::dict launcher_env();
pybind11::object get_installed_version();
pybind11::object get_running_version();
// The start operations take `threads`, `working_dir` and `config_path` (foreground) by name, and
// only when set.
pybind11::object start_daemon(pybind11::handle host, pybind11::handle port, pybind11::handle config_path,
                              pybind11::handle threads, const std::optional<std::string>& working_dir = std::nullopt);
std::optional<long> start_daemon_raw(pybind11::handle host, pybind11::handle port, pybind11::handle config_path,
                                     const std::optional<std::string>& working_dir = std::nullopt);
pybind11::object start_foreground(pybind11::handle host, pybind11::handle port, pybind11::handle config,
                                  pybind11::handle config_path);
bool wait_for_health(pybind11::handle host, pybind11::handle port, double timeout);
pybind11::object stop_server();
pybind11::object stop_by_port(pybind11::handle port, bool force);
pybind11::object stop_by_pid(pybind11::handle pid, bool force);
pybind11::object stop_all_servers(bool force);

}  // namespace call

// Console output: a line, or a piece of a line flushed at once.
void say(std::string_view line);
void say_partial(std::string_view text);

// None, or the integer.
std::optional<long> optional_long(pybind11::handle value);
// int(value): a port or pid given as a number or its text.
long as_long(pybind11::handle value);

}  // namespace vt::daemon
