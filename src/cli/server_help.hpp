/*
 * Keeps the whole help in one compile-time string and cuts the epilog out of it as a view, so an
 * edit to the literal reaches both uses and nothing is copied.
 */
#pragma once
// Usage text of the `server` commands: printed whole when no sub-command is given, and, from
// the line break after its first line on, the epilog of the `server` parser.
#include <string_view>

namespace vt::cli {

// The adjacent literals join into one string, so each line has to carry its own line break; the
// last has none and leaves the ending to whoever prints it. The usage line must stay first,
// because the epilog is found by the first line break.
inline constexpr std::string_view kServerHelp =
    "Usage: vt-anpr server <command>\n"
    "\n"
    "Server lifecycle:\n"
    "  start    Start the ANPR REST API server\n"
    "  stop     Stop the background server\n"
    "  restart  Restart the server\n"
    "  status   Check if server is running\n"
    "  list     List all running ANPR server instances\n"
    "  upgrade  Upgrade package and restart server\n"
    "  logs     View server logs\n"
    "\n"
    "Server API (talk to running server):\n"
    "  detect   Send image(s) for plate detection\n"
    "  health   Show server health status\n"
    "  mmc      MMC status and quota\n"
    "  region   View/change default OCR region\n"
    "\n"
    "Quick start:\n"
    "  vt-anpr server start --daemon            # start in background\n"
    "  vt-anpr server detect car.jpg            # detect (local only)\n"
    "  vt-anpr server detect car.jpg --mmc      # detect + MMC enrichment\n"
    "  vt-anpr server detect *.jpg --region kr  # batch with region\n"
    "  vt-anpr server health                    # check health\n"
    "  vt-anpr server list                      # list all running instances\n"
    "  vt-anpr server stop --port 8001          # stop specific instance\n"
    "  vt-anpr server stop --all                # stop all instances\n"
    "  vt-anpr server mmc                       # MMC status\n"
    "  vt-anpr server region                    # view region\n"
    "  vt-anpr server region korea              # change region\n"
    "\n"
    "REST API (curl):\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr -F \"image=@car.jpg\"\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr/mmc -F \"image=@car.jpg\"\n"
    "  curl http://127.0.0.1:8000/api/health\n"
    "  (Windows PowerShell: use curl.exe instead of curl)\n"
    "\n"
    "Web UI & docs:\n"
    "  http://127.0.0.1:8000/                    # Dashboard\n"
    "  http://127.0.0.1:8000/docs                # Swagger UI\n"
    "\n"
    "Run 'vt-anpr server <command> -h' for command options.";

// The text after the first line, starting with its line break.
inline constexpr std::string_view server_help_epilog() {
  // The usage line is 31 characters long, so the break is found at index 31 and the result begins
  // with two line breaks, then "Server lifecycle:". Without any line break find would give npos
  // and substr would throw. The view points into static storage and stays valid for the whole run.
  return kServerHelp.substr(kServerHelp.find('\n'));
}

}  // namespace vt::cli
