/*
 * Works out the per-user configuration folder and the default file path inside it as text alone;
 * whoever writes there must create the folder first.
 */
#include "common/env.hpp"
#include "common/path_text.hpp"
#include "server/config/server_config.hpp"

namespace vt::server_config {

std::string get_config_dir() {
#ifdef _WIN32
  std::string base = vt::env::get("APPDATA").value_or(vt::env::home_dir());
  return join_path(base, "vantrel");
#else
  return join_path(vt::env::home_dir(), ".vantrel");
#endif
}

std::string default_config_path() { return join_path(get_config_dir(), "server_config.yaml"); }

}  // namespace vt::server_config
