// Which start page the desktop shell shows: the UI's own, or (in the shell's test program) a page
// of the tests. Each program compiles its own small definition, so the shell itself compiles once
// for both programs.
#pragma once

namespace korvani::desktop {

// The file of the tests' page, or nullptr in the real program. The test program's stand-ins for
// the user (a save dialog's choice, a local update endpoint, printing to a file) answer only when
// it is set.
extern const char* const kShellTestPage;

}  // namespace korvani::desktop
