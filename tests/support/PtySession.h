#pragma once

// A program on a pseudo-terminal, driven as a person at a keyboard would:
// keys typed, the screen's text read, Ctrl+C and Ctrl+D included.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

namespace ztk_test {

class PtySession {
public:
    // Starts argv[0] with exactly the environment given, in directory.
    PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& directory);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void Type(const std::string& keys);
    // Reads until text appears after what earlier waits consumed; returns
    // the output from there up to and including text. Fails the test (and
    // returns what came) when it does not appear in time.
    std::string WaitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20));
    // WaitFor, then until the terminal is in the line editor's raw mode:
    // keys typed earlier would reach the terminal's line discipline, which
    // echoes them itself and turns Ctrl+D into a NUL.
    std::string WaitForPrompt(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20));
    // Waits until the terminal echoes nothing: a secret typed earlier would
    // be echoed by the line discipline.
    void WaitForEchoOff(std::chrono::seconds timeout = std::chrono::seconds(20));
    // Waits for the program to end: exit code, or 128 + signal.
    int WaitExit(std::chrono::seconds timeout = std::chrono::seconds(20));
    const std::string& Output() const { return output_; }

private:
    bool ReadSome(int timeoutMs);
    // Reads on until the terminal's local mode flag is off.
    void WaitForModeOff(tcflag_t flag, const std::string& after, std::chrono::seconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
    size_t consumed_ = 0;
};

}  // namespace ztk_test
