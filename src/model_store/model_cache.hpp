#pragma once
// The per-user model cache: fetches one file by its cache file name from the model server,
// keeps it in ~/.vantrel/vantrel_anpr_data with a ".last_modified" stamp beside it, checks the
// server for a newer copy on every use and falls back to the cached copy when offline.
#include <string>

namespace vt::model_store {

// Base URL of the model server; cache file names are appended to it unchanged.
inline constexpr const char* kDefaultModelServerUrl = "https://models.vantrel.com/anpr/";

// VANTREL_MODEL_SERVER_URL when set and not empty (a missing final "/" is added), otherwise
// kDefaultModelServerUrl. Read afresh at every fetch.
std::string model_server_url();

// The cache folder, created with any missing parent.
std::string get_data_dir();

// The local path of the cache file `file_name` (relative to the cache folder and to the model
// server URL), downloaded or refreshed as needed; the empty text when no file can be offered.
// Prints the download lines when VANTREL_VERBOSE is 1 or more, and a progress bar during every
// download. Raises only when the cache folder or the paths cannot be made.
std::string internal_download_file(const std::string& file_name);

}  // namespace vt::model_store
