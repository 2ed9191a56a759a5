// Failure reporting shared by every tool of the suite.
//
// Every failure is fatal: one line on standard error and exit status 1.
// Library code does not exit on the spot; it throws a Failure that carries the
// finished line, and each tool's main hands its body to RunTool, which prints
// the line and returns 1.  Unwinding lets destructors remove temporary files,
// and lets tests call library code in-process.
#pragma once

#include <stdexcept>
#include <string>

namespace imgio {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the tool with `message` (the whole line, without its newline).  Control
// bytes in it, as a path may hold them, are shown escaped: a newline as "\n",
// any other but a tab as "\xHH", so that the message stays one line.
[[noreturn]] void Error(const std::string& message);

// Writes "<text> (warning)." as one line on standard error; the work goes on.
void Warn(const std::string& text);

// Runs a tool's body.  A Failure becomes its line on standard error and exit
// status 1; so does an allocation failure that no caller turned into a message
// of its own, and a failure to write standard output (a full disk, a closed
// pipe), which would otherwise lose the results silently.  SIGPIPE and
// SIGXFSZ are ignored, so that a closed pipe or a file-size limit fails the
// write with a message instead of killing the tool.
int RunTool(int (*body)(int argc, char** argv), int argc, char** argv);

}  // namespace imgio
