#include "tracers/krxptrace/ptrc_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>

#include "tracers/krxptrace/krxptrace_ui.h"
#include "tracers/krxptrace/tests/CapturedChild.h"

namespace {

using krxptrace_test::ChildOutcome;
using krxptrace_test::kCaseSignals;
using krxptrace_test::kInterrupted;
using krxptrace_test::RunCaptured;
using testing::HasSubstr;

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

}  // namespace
