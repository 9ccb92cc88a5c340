// korvani-server: the server without a window, logging to standard error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "route_list.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/routes.h"
#include "server/server.h"

// Arguments are handled in order, and --version, --routes or an unknown one ends the program at
// once, before logging or the server starts. Exit codes: 0 for success, 1 for a failure, 2 for
// wrong usage.
int main(int argc, char** argv) {
  korvani::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A final --listen without a value fails this test and ends in the usage text.
    if (arg == "--listen" && i + 1 < argc) {
      options.listen = argv[++i];
    } else if (arg.rfind("--listen=", 0) == 0) {
      options.listen = arg.substr(9);
    } else if (arg == "--version") {
      std::puts("korvani-server 0.1.0");
      return 0;
    } else if (arg == "--routes") {
      std::fputs(korvani::route_list_markdown(korvani::all_routes()).c_str(), stdout);
      // The flush brings out write errors, such as a full disk behind a redirect, while they can
      // still change the exit code.
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else {
      std::fprintf(stderr,
                   "usage: korvani-server [--listen HOST:PORT] | --routes | --version\n"
                   "  Serves Korvani's API and web UI (default 0.0.0.0:44000).\n"
                   "  --routes: prints the API's routes (method, path, right, body limit) as Markdown.\n"
                   "  KORVANI_DATA_DIR: data folder (default ~/.korvani); KORVANI_LOG: log filter.\n");
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  // Without this, writing to a connection the client has closed could end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  korvani::log::init_from_env();
  try {
    korvani::start_server(options);
  } catch (const korvani::Error& e) {
    korvani::log::error(korvani::log::kApp, "Embedded server error: " + e.debug());
    return 1;
  } catch (const std::exception& e) {
    korvani::log::error(korvani::log::kApp, std::string("Embedded server error: ") + e.what());
    return 1;
  }
  return 0;
}
