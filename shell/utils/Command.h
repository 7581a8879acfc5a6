#pragma once

// Starting processes: the tools the user's commands run, with the terminal
// inherited, and the shell's own queries, with their input and output on
// pipes. Both run the command line with "/bin/bash -c".

#include <string>

namespace vrk::ztk::shell::utils {

class Command {
public:
    // Exit status of the child; 128 + the signal when a signal ended it.
    int status = 0;
    // The signal that ended the child, 0 when it exited.
    int signal = 0;
    std::string cmd;
    std::string input; // captured mode only
    std::string out;   // captured mode only
    std::string err;   // captured mode only

    // Runs cmd on the shell's terminal and waits for it. While it runs the
    // shell ignores SIGINT and SIGQUIT, so Ctrl+C stops the tool and not the
    // shell; the tool keeps the default dispositions. Throws
    // std::runtime_error when no process can be made ("fork failed") or bash
    // cannot be started.
    void Execute();
    // Runs cmd with its standard input, output and error on pipes, writing
    // input and collecting out and err while it runs. Throws as Execute, and
    // with the system's text when a pipe cannot be made or written.
    void ExecuteDaemonic();
};

int ExecuteCmd(const std::string& cmd);
int ExecuteDaemonicCmd(const std::string& cmd, const std::string& input, std::string& out, std::string& err);
int ExecuteDaemonicCmd(const std::string& cmd, std::string& out, std::string& err);
int ExecuteDaemonicCmd(const std::string& cmd);

}  // namespace vrk::ztk::shell::utils
