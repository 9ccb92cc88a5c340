#include "desktop/shell_config.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "desktop/commands.h"
#include "desktop/shell_page.h"

namespace korvani::desktop {

ShellConfig build_shell_config() {
  ShellConfig config;
  config.product_name = kAppName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;
  config.update_endpoint = KORVANI_UPDATE_ENDPOINT;
  config.update_public_key = KORVANI_UPDATE_PUBLIC_KEY;
  for (const auto& file : embedded_files()) config.assets.emplace(std::string(file.path), file);
  config.window.start_page = "index.html";
  // The shell's test program starts on a page of the tests; the UI's files stay where they are.
  if (kShellTestPage) {
    static const std::string page = [] {
      std::ifstream in(kShellTestPage);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    if (page.empty()) throw std::runtime_error(std::string("cannot read the test page ") + kShellTestPage);
    config.window.start_page = "shell-test.html";
    config.assets[config.window.start_page] = EmbeddedFile{"shell-test.html", page};
    // Its tests ask a local update endpoint with a key they made.
    const char* endpoint = test_hook("KORVANI_TEST_UPDATE_ENDPOINT");
    const char* key = test_hook("KORVANI_TEST_UPDATE_KEY");
    if (endpoint && key) {
      config.update_endpoint = endpoint;
      config.update_public_key = key;
    }
    // Its tests make the build fail here, with the text they give.
    if (const char* failure = test_hook("KORVANI_TEST_FAIL_CONFIG")) throw std::runtime_error(failure);
  }
  if (!config.assets.contains("index.html"))
    throw std::runtime_error("the program carries no web UI (index.html is missing from its embedded files)");
  return config;
}

}  // namespace korvani::desktop
