#pragma once
// The on-device vehicle-attribute commands: `mmc-setup` (hub client, model files, llama-server),
// `mmc-uninstall` (removal with sizes and a confirmation) and `mmc-backend` (show or switch the
// back end in the configuration file and on a running server).
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace vt::cli {

void cmd_mmc_setup(pybind11::handle args);
void cmd_mmc_uninstall(pybind11::handle args);
void cmd_mmc_backend(pybind11::handle args);

// "0 B", "1.2 KB", "1024.0 KB", "5120.0 GB": bytes, then KB, MB and GB with one decimal.
std::string format_size(std::int64_t bytes);

}  // namespace vt::cli
