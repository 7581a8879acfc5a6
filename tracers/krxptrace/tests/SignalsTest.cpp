#include "tracers/krxptrace/ptrc_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

#include "tests/support/MountSandbox.h"
#include "tracers/krxptrace/krxptrace_ui.h"

namespace {

using testing::HasSubstr;

const std::string kInterrupted = "\nReceived User ^C, Stopping...\n";
const std::string kOutputReaderGone = "The reader of standard output is gone, Stopping...\n";

struct ChildOutcome {
    int status;
    std::string out;
    std::string err;
};

std::string ReadBack(FILE* file)
{
    std::string text;
    rewind(file);
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        text.append(buffer, n);
    }
    fclose(file);
    return text;
}

constexpr int kCaseSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGHUP};

// The stop flag, the signal count and the handlers are process-wide, so
// every case runs in a child of its own, its output caught in files. The
// child starts from the default action of every signal the cases raise,
// unblocked: a test program started by a shell as a background job ignores
// SIGINT and SIGQUIT, one under nohup SIGHUP, and the child would inherit it.
ChildOutcome RunCaptured(const std::function<int()>& body)
{
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    const int status = ztk_test::RunInChild(
        [&] {
            sigset_t signals;
            sigemptyset(&signals);
            for (int sig : kCaseSignals) {
                signal(sig, SIG_DFL);
                sigaddset(&signals, sig);
            }
            sigprocmask(SIG_UNBLOCK, &signals, nullptr);
            dup2(fileno(out), STDOUT_FILENO);
            dup2(fileno(err), STDERR_FILENO);
            return body();
        },
        std::chrono::seconds(20));
    return {status, ReadBack(out), ReadBack(err)};
}

// Whatever the test program inherited: every case starts from the default
// actions, so that a signal raised with the default action ends the child.
TEST(StopSignals, CasesStartFromTheDefaultActionsWhateverTheProgramInherited)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved[std::size(kCaseSignals)];
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    for (size_t i = 0; i < std::size(kCaseSignals); ++i) {
        sigaction(kCaseSignals[i], &ignore, &saved[i]);
        sigaddset(&blocked, kCaseSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &blocked, &previousMask);

    const ChildOutcome outcome = RunCaptured([] {
        raise(SIGINT);
        return 0;
    });

    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    for (size_t i = 0; i < std::size(kCaseSignals); ++i) {
        sigaction(kCaseSignals[i], &saved[i], nullptr);
    }
    EXPECT_EQ(outcome.status, 128 + SIGINT);
}

void Say(const char* text) { (void)!write(STDOUT_FILENO, text, strlen(text)); }

TEST(StopSignals, FirstTwoSignalsAnnounceTheStopAndSetTheFlag)
{
    const ChildOutcome outcome = RunCaptured([] {
        installStopSignalHandlers();
        if (stopRequested) {
            return 10;
        }
        raise(SIGINT);
        if (!stopRequested) {
            return 11;
        }
        raise(SIGTERM);
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kInterrupted + "\nReceived signal: 15. Stopping...\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(StopSignals, ThirdSignalEndsTheProcessAtOnce)
{
    const ChildOutcome outcome = RunCaptured([] {
        installStopSignalHandlers();
        raise(SIGINT);
        raise(SIGQUIT);
        raise(SIGINT);
        return 42;
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kInterrupted + "\nReceived signal: 3. Stopping...\n" + kInterrupted);
    EXPECT_EQ(outcome.err, "Forcing exit after 3 consecutive signals, trace dump was not generated...\n");
}

// A closed terminal may send the foreground job two hang-ups: after a ^C
// they do not make three, so the run still ends with its clean-up; a third
// ^C-like signal still forces the exit.
TEST(StopSignals, HangUpsStopTheRunButDoNotCountTowardTheForcedExit)
{
    const ChildOutcome outcome = RunCaptured([] {
        installStopSignalHandlers();
        raise(SIGINT);
        raise(SIGHUP);
        raise(SIGHUP);
        if (!stopRequested) {
            return 10;
        }
        raise(SIGTERM);
        raise(SIGHUP);
        raise(SIGQUIT);
        return 42;
    });
    const std::string hangUp = "\nReceived signal: 1. Stopping...\n";
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kInterrupted + hangUp + hangUp + "\nReceived signal: 15. Stopping...\n" + hangUp +
                               "\nReceived signal: 3. Stopping...\n");
    EXPECT_EQ(outcome.err, "Forcing exit after 3 consecutive signals, trace dump was not generated...\n");
}

// Under nohup SIGHUP stays ignored; the three stop signals get the handler
// whatever they had.
TEST(StopSignals, AnIgnoredHangUpStaysIgnored)
{
    const ChildOutcome outcome = RunCaptured([] {
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
            signal(sig, SIG_IGN);
        }
        installStopSignalHandlers();
        raise(SIGHUP);
        if (stopRequested) {
            return 10;
        }
        for (int sig : {SIGINT, SIGQUIT}) {
            raise(sig);
        }
        return stopRequested ? 0 : 11;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kInterrupted + "\nReceived signal: 3. Stopping...\n");
}

TEST(StopSignals, AWorkerThreadSeesTheFlagOfASignalSentToTheProcess)
{
    const ChildOutcome outcome = RunCaptured([] {
        installStopSignalHandlers();
        std::thread collector([] {
            while (!stopRequested.load()) {
            }
        });
        kill(getpid(), SIGTERM);
        collector.join();
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "\nReceived signal: 15. Stopping...\n");
}

// The handler SIGINT has now. What it does is shown by the cases above; here
// only whether it is installed counts, which sigaction tells without raising
// the signal.
void (*SigintHandler())(int)
{
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    return current.sa_handler;
}

TEST(StopSignals, RunInstallsTheHandlerBeforeTheModeButNotForHelp)
{
    const ChildOutcome parse = RunCaptured([] {
        auto params = std::make_shared<CmdLineParserParams>();
        params->parse = true;
        params->input = "/no/such.trc";
        const int status = PtrcUi().run(params);
        void (*afterRun)(int) = SigintHandler();
        installStopSignalHandlers();
        return afterRun != SIG_DFL && afterRun == SigintHandler() ? status : 100;
    });
    EXPECT_EQ(parse.status, 6);
    EXPECT_EQ(parse.err, "Failed to open trc file \"/no/such.trc\", Reason: No such file or directory\n");

    const ChildOutcome help = RunCaptured([] {
        auto params = std::make_shared<CmdLineParserParams>();
        params->help = true;
        params->parse = true;
        if (PtrcUi().run(params) != 2) {
            return 100;
        }
        return SigintHandler() == SIG_DFL ? 0 : 101;  // still the default action
    });
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("    krxptrace\n        -h|--help"));
}

TEST(SignalDeferral, StopSignalInsideASectionArrivesAfterIt)
{
    const ChildOutcome outcome = RunCaptured([] {
        installStopSignalHandlers();
        if (defer_signals(1) != 0) {
            return 10;
        }
        raise(SIGINT);
        if (stopRequested) {
            return 11;
        }
        Say("ownership granted\n");
        if (undefer_signals() != 0) {
            return 12;
        }
        if (!stopRequested) {
            return 13;
        }
        raise(SIGINT);  // the stop handler is back
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "ownership granted\n" + kInterrupted + kInterrupted);
}

// A hang-up held in a section reaches the stop handler after it; one ignored
// before the handlers were installed (nohup) stays ignored and is dropped.
TEST(SignalDeferral, HangUpInsideASectionGetsThePreviousActionAfterIt)
{
    for (const bool ignoredAtStart : {false, true}) {
        SCOPED_TRACE(ignoredAtStart ? "SIGHUP ignored at start" : "SIGHUP at its default at start");
        const ChildOutcome outcome = RunCaptured([&] {
            if (ignoredAtStart) {
                signal(SIGHUP, SIG_IGN);
            }
            installStopSignalHandlers();
            defer_signals(1);
            raise(SIGHUP);
            Say("held\n");
            undefer_signals();
            return stopRequested == !ignoredAtStart ? 0 : 10;
        });
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, ignoredAtStart ? "held\n" : "held\n\nReceived signal: 1. Stopping...\n");
    }
}

// Of two signals in a section only the later is raised after it. A signal
// ignored as the section begins (SIGHUP under nohup) is not recorded, so it
// cannot take the place of a stop signal that came before it.
TEST(SignalDeferral, OnlyTheLastSignalOfASectionIsRaised)
{
    const std::string hungUp = "\nReceived signal: 1. Stopping...\n";
    struct Case {
        int first, second;
        bool hangUpIgnoredAtStart;
        int status;
        std::string out;
    };
    for (const Case& c : {
             Case{SIGUSR1, SIGINT, false, 0, kInterrupted},
             Case{SIGINT, SIGUSR1, false, 128 + SIGUSR1, ""},
             Case{SIGTERM, SIGHUP, false, 0, hungUp},
             Case{SIGTERM, SIGHUP, true, 0, "\nReceived signal: 15. Stopping...\n"},
             Case{SIGINT, SIGHUP, true, 0, kInterrupted},
         }) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second) +
                     (c.hangUpIgnoredAtStart ? ", SIGHUP ignored at start" : ""));
        const ChildOutcome outcome = RunCaptured([&] {
            if (c.hangUpIgnoredAtStart) {
                signal(SIGHUP, SIG_IGN);
            }
            installStopSignalHandlers();
            defer_signals(1);
            raise(c.first);
            raise(c.second);
            undefer_signals();
            return stopRequested ? 0 : 10;
        });
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
    }
}

TEST(SignalDeferral, SectionsOpenAgainAndNest)
{
    const ChildOutcome outcome = RunCaptured([] {
        installStopSignalHandlers();
        if (defer_signals(0) != 0 || undefer_signals() != 0) {  // outside any section: nothing happens
            return 10;
        }
        defer_signals(1);
        undefer_signals();
        defer_signals(1);
        defer_signals(1);
        defer_signals(0);  // the inner section closes; the outer still defers
        raise(SIGTERM);
        if (stopRequested) {
            return 11;
        }
        if (undefer_signals() != 0 || !stopRequested) {
            return 12;
        }
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "\nReceived signal: 15. Stopping...\n");
}

// ---- a reader that goes away ----

// What a standard stream becomes for a case: a pipe or a socket whose reader
// went or is there, or a file or device that has no reader to lose. The ends
// kept open stay open until the child ends.
enum class Stream {
    kCapturedFile,
    kDevNull,
    kPipeReaderGone,
    kPipeRead,
    kSocketPeerClosed,
    kSocketPeerStoppedSending,
    kTerminalHungUp,  // a pseudo-terminal whose other end closed
    kTerminalOpen,
};

void Become(int fd, Stream stream)
{
    int ends[2] = {-1, -1};
    switch (stream) {
    case Stream::kCapturedFile:
        return;
    case Stream::kDevNull:
        ends[1] = open("/dev/null", O_WRONLY);
        break;
    case Stream::kPipeReaderGone:
    case Stream::kPipeRead:
        if (pipe(ends) == 0 && stream == Stream::kPipeReaderGone) {
            close(ends[0]);
        }
        break;
    case Stream::kSocketPeerClosed:
    case Stream::kSocketPeerStoppedSending:
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 && stream == Stream::kSocketPeerClosed) {
            close(ends[0]);
        } else if (ends[0] >= 0) {
            shutdown(ends[0], SHUT_WR);
        }
        break;
    case Stream::kTerminalHungUp:
    case Stream::kTerminalOpen:
        ends[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (ends[0] >= 0 && grantpt(ends[0]) == 0 && unlockpt(ends[0]) == 0) {
            ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY);
        }
        if (stream == Stream::kTerminalHungUp) {
            close(ends[0]);
        }
        break;
    }
    dup2(ends[1], fd);
    close(ends[1]);
}

// Written from two threads at once, as the parser and the main thread may:
// a pipe without reader, a terminal that hung up. Standard error says once
// that standard output's reader went. The stop signals after it are still
// the first two: no forced exit.
TEST(ClosedReader, AWriteThatFindsTheReaderGoneIsOneStopRequest)
{
    const struct {
        const char* what;
        int fd;
        std::ostream& stream;
        Stream becomes;
        std::string out;
        std::string err;
    } cases[] = {
        {"standard output's pipe", STDOUT_FILENO, std::cout, Stream::kPipeReaderGone, "", kOutputReaderGone},
        {"standard error's pipe", STDERR_FILENO, std::cerr, Stream::kPipeReaderGone, kInterrupted + kInterrupted, ""},
        {"standard output's terminal", STDOUT_FILENO, std::cout, Stream::kTerminalHungUp, "", kOutputReaderGone},
        {"standard error's terminal", STDERR_FILENO, std::cerr, Stream::kTerminalHungUp, kInterrupted + kInterrupted,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildOutcome outcome = RunCaptured([&] {
            Become(c.fd, c.becomes);
            stopWhenOutputReaderGoes();
            installStopSignalHandlers();
            auto writeLines = [&] {
                for (int i = 0; i < 100; ++i) {
                    c.stream << "decoded line " << i << std::endl;
                }
            };
            std::thread parser(writeLines);
            writeLines();
            parser.join();
            if (!stopRequested) {
                return 10;
            }
            if (!c.stream.good()) {
                return 11;
            }
            if (standardOutputFailed()) {
                return 12;
            }
            raise(SIGINT);
            raise(SIGINT);
            return 0;
        });
        EXPECT_EQ(outcome.status, 0) << "128 + " << SIGPIPE << " is the end by SIGPIPE";
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(ClosedReader, InsideADeferralSectionTheStopComesAfterIt)
{
    const ChildOutcome outcome = RunCaptured([] {
        stopWhenOutputReaderGoes();
        installStopSignalHandlers();
        Become(STDOUT_FILENO, Stream::kPipeReaderGone);
        defer_signals(1);
        std::cout << "-I-     Got ownership successfully!" << std::endl;
        if (stopRequested) {
            return 10;
        }
        if (undefer_signals() != 0) {
            return 11;
        }
        return stopRequested ? 0 : 12;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, kOutputReaderGone);
}

// A reader that went while nothing was written is found by a look, once per
// collector pass: a pipe without reader, a socket whose peer closed. A
// socket whose peer only stopped sending still reads, and what has no reader
// to lose is never looked at. The line is said once, on standard error,
// only for standard output's reader.
TEST(ClosedReader, ALookFindsAReaderThatWentWhileNothingWasWritten)
{
    const struct {
        const char* what;
        Stream out;
        Stream err;
        bool stops;
        std::string errText;
    } cases[] = {
        {"standard output's pipe without reader", Stream::kPipeReaderGone, Stream::kCapturedFile, true,
         kOutputReaderGone},
        {"standard output's pipe read", Stream::kPipeRead, Stream::kCapturedFile, false, ""},
        {"standard output's socket, its peer closed", Stream::kSocketPeerClosed, Stream::kCapturedFile, true,
         kOutputReaderGone},
        {"standard output's socket, its peer stopped sending", Stream::kSocketPeerStoppedSending,
         Stream::kCapturedFile, false, ""},
        {"standard output /dev/null", Stream::kDevNull, Stream::kCapturedFile, false, ""},
        {"standard error's pipe without reader", Stream::kCapturedFile, Stream::kPipeReaderGone, true, ""},
        {"standard error's socket, its peer stopped sending", Stream::kCapturedFile,
         Stream::kSocketPeerStoppedSending, false, ""},
        {"standard output's terminal hung up", Stream::kTerminalHungUp, Stream::kCapturedFile, true,
         kOutputReaderGone},
        {"standard output's terminal open", Stream::kTerminalOpen, Stream::kCapturedFile, false, ""},
        {"standard error's terminal hung up", Stream::kCapturedFile, Stream::kTerminalHungUp, true, ""},
        {"standard error's terminal open", Stream::kCapturedFile, Stream::kTerminalOpen, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildOutcome outcome = RunCaptured([&] {
            Become(STDOUT_FILENO, c.out);
            Become(STDERR_FILENO, c.err);
            stopWhenOutputReaderGoes();
            installStopSignalHandlers();
            stopIfOutputReaderGone();
            stopIfOutputReaderGone();
            return stopRequested == c.stops ? 0 : 10;
        });
        EXPECT_EQ(outcome.status, 0) << (c.stops ? "no stop requested" : "a stop requested");
        EXPECT_EQ(outcome.err, c.errText);
    }
}

// A reader that reads requests no stop: the text comes in order with C's
// stdio.
TEST(ClosedReader, AReaderThatReadsIsNoStopRequest)
{
    const ChildOutcome reading = RunCaptured([] {
        stopWhenOutputReaderGoes();
        std::printf("one ");
        std::cout << "two ";
        std::printf("three\n");
        std::cerr << "four" << std::endl;
        std::cout.flush();
        return stopRequested || !std::cout.good() ? 10 : 0;
    });
    EXPECT_EQ(reading.status, 0);
    EXPECT_EQ(reading.out, "one two three\n");
    EXPECT_EQ(reading.err, "four\n");
}

// A write of standard output that fails for another reason than a reader
// that went (a full disk) is one stop request too, from whichever of two
// threads finds it; standard error says so once, with the reason, and later
// output is dropped, the stream kept good. C's stdio is flushed as std::cout
// is, and its failure is said the same once. Standard error's own failures
// say nothing and stop nothing.
TEST(ClosedReader, AWriteOfStandardOutputThatFailsIsOneStopRequest)
{
    const std::string failed = "Failed to write standard output, Reason: No space left on device\n";
    const struct {
        const char* what;
        int fd;
        std::ostream& stream;
        bool stops;
        std::string err;
    } cases[] = {
        {"standard output /dev/full", STDOUT_FILENO, std::cout, true, failed},
        {"standard error /dev/full", STDERR_FILENO, std::cerr, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildOutcome outcome = RunCaptured([&] {
            const int device = open("/dev/full", O_WRONLY);
            if (device < 0 || dup2(device, c.fd) < 0) {
                return 10;
            }
            close(device);
            stopWhenOutputReaderGoes();
            installStopSignalHandlers();
            auto writeLines = [&] {
                for (int i = 0; i < 100; ++i) {
                    c.stream << "decoded line " << i << std::endl;
                }
            };
            std::thread parser(writeLines);
            writeLines();
            parser.join();
            if (stopRequested != c.stops || standardOutputFailed() != c.stops) {
                return 11;
            }
            if (c.stops && !c.stream.good()) {
                return 12;
            }
            std::printf("held by C's stdio\n");
            flushStandardOutputOfC();
            return 0;
        });
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, c.err);
    }
}

}  // namespace
