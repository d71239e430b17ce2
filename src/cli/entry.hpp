#pragma once
// The tool's entry: build the tree, rewrite a leading image path, parse, dispatch under a guard.

namespace vt::cli {

// Runs one command line from sys.argv. Raises SystemExit for the no-command, interruption and
// failure paths (and argparse's own exits); returns normally after a handler returned.
void run_main();

}  // namespace vt::cli
