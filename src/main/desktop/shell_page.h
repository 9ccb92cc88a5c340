// Which start page the desktop shell shows, and whether it listens to the tests: the UI's own
// page and nothing, or (in the shell's test program) a page of the tests and the stand-ins the
// tests set. Each program compiles its own small definition, so the shell itself compiles once
// for both programs.
#pragma once

namespace korvani::desktop {

// The file of the tests' page, or nullptr in the real program.
extern const char* const kShellTestPage;

// The value of the test program's stand-in `name` (for the user's choice in a dialog, a local
// update endpoint, printing to a file, the server's address and so on) when set and not empty;
// always nullptr in the real program, which never looks at the environment for them.
const char* test_hook(const char* name);

}  // namespace korvani::desktop
