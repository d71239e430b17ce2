/*
 * Declares the operations that the daemon module offers, from port and process lookups up to
 * starting, stopping and upgrading a server. The lookups build on one another: lsof_listeners can
 * feed list_listening_ports, whose entries port_for_pid and, outside Windows, find_pid_on_port
 * search. The wrappers in namespace call reach operations through Python attributes, so the
 * Python-visible signatures must accept the arguments those wrappers pass.
 */
#pragma once
// The daemon module's operations. Records are the Python objects that callers see; calls from
// one operation to another go through the module (module_calls.hpp).
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "daemon/listeners.hpp"

namespace vt::daemon {

// Ports and processes.
std::vector<Listener> list_listening_ports();
std::vector<Listener> lsof_listeners();
std::optional<long> port_for_pid(long pid);
std::optional<long> find_pid_on_port(long port);
bool is_process_alive(long pid);
void kill_pid(long pid);
void kill_pid_with_signal(long pid, bool force);

// Identity and discovery.
std::string pid_file_path();
std::optional<long> read_our_pid();
pybind11::object query_health(long port, const std::string& host);
bool is_anpr_server(long port, const std::string& host);
pybind11::object query_version(const std::string& host, long port);
// call::find_all_servers passes no host, so the module attribute must be callable without one.
pybind11::list find_all_servers(const std::string& host);
void print_server_table(pybind11::handle servers);

// Starting and status.
pybind11::dict get_status();
pybind11::dict launcher_env();
bool start_server(pybind11::object host, pybind11::object port, pybind11::object daemon,
                  pybind11::object threads, pybind11::object config_path);
bool start_foreground(pybind11::object host, pybind11::object port, pybind11::object config,
                      pybind11::object config_path);
// call::start_daemon names `threads` and `working_dir` and may leave out either, so both need
// those names and a default on the Python side.
bool start_daemon(pybind11::object host, pybind11::object port, pybind11::object config_path,
                  pybind11::object threads, pybind11::object working_dir);
std::optional<long> start_daemon_raw(pybind11::object host, pybind11::object port,
                                     pybind11::object config_path, pybind11::object threads,
                                     pybind11::object working_dir);
// call::wait_for_health passes `timeout` by keyword, so the Python-visible parameter must keep
// that name.
bool wait_for_health(pybind11::object host, pybind11::object port, double timeout);

// Stopping and restarting.
bool stop_server(pybind11::object force, pybind11::object target_port, pybind11::object target_pid,
                 pybind11::object stop_all);
bool stop_by_port(pybind11::object port, bool force);
bool stop_by_pid(pybind11::object pid, bool force);
bool stop_all_servers(bool force);
pybind11::object restart_server(const pybind11::args& args, const pybind11::kwargs& options);

// Versions and the seamless upgrade.
pybind11::object get_installed_version();
pybind11::object get_running_version();
bool upgrade_server(pybind11::object host, pybind11::object port, pybind11::object pip_args);

}  // namespace vt::daemon
