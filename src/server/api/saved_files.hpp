#pragma once
// The files the server hands out as they lie on disk: saved recognition images and the
// dashboard template.
#include <optional>
#include <string>

namespace vt::api {

// The saved image `filename` names inside `images_dir`: only the last path component of the
// name counts, and only a regular file whose real path lies inside the folder is given (a link
// that leads out of it is not). Nothing when there is no such file.
std::optional<std::string> saved_image_path(const std::string& images_dir, const std::string& filename);

// The dashboard template of the package folder `package_dir`: server/templates/dashboard.html,
// else templates/dashboard.html; nothing when neither exists.
std::optional<std::string> dashboard_template_path(const std::string& package_dir);

// The whole file; throws vt::Error (OS) when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace vt::api
