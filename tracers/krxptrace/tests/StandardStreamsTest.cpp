// krxptrace's watch on its standard streams: a reader that went, a terminal
// that hung up and a standard output that cannot be written each are one
// stop request; what reads on, or has no reader to lose, is none.

#include "tracers/krxptrace/ptrc_standard_streams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "tracers/krxptrace/ptrc_signals.h"
#include "tracers/krxptrace/tests/CapturedChild.h"

namespace {

using krxptrace_test::ChildOutcome;
using krxptrace_test::kInterrupted;
using krxptrace_test::RunCaptured;

const std::string kOutputReaderGone = "The reader of standard output is gone, Stopping...\n";

// What a standard stream becomes for a case: a pipe, a socket or a terminal
// whose reader went or is there, or a file or device that has no reader to
// lose. The ends kept open stay open until the child ends.
enum class Stream {
    kCapturedFile,
    kDevNull,
    kPipeReaderGone,
    kPipeRead,
    kSocketPeerClosed,
    kSocketPeerStoppedSending,
    kTerminalHungUp,  // a pseudo-terminal whose other end closed
    kTerminalOpen,
    kFull,  // /dev/full: every write fails for want of room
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
    case Stream::kFull:
        ends[1] = open("/dev/full", O_WRONLY);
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

// Written from two threads at once, as the parser and the main thread may.
void WriteLinesFromTwoThreads(std::ostream& stream)
{
    auto writeLines = [&] {
        for (int i = 0; i < 100; ++i) {
            stream << "decoded line " << i << std::endl;
        }
    };
    std::thread parser(writeLines);
    writeLines();
    parser.join();
}

// A pipe without reader, a terminal that hung up, written from two threads.
// Standard error says once that standard output's reader went. The stop
// signals after it are still the first two: no forced exit.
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
            watchStandardStreams();
            installStopSignalHandlers();
            WriteLinesFromTwoThreads(c.stream);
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
        watchStandardStreams();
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
            watchStandardStreams();
            installStopSignalHandlers();
            lookAtStandardStreams();
            lookAtStandardStreams();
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
        watchStandardStreams();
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
            Become(c.fd, Stream::kFull);
            watchStandardStreams();
            installStopSignalHandlers();
            WriteLinesFromTwoThreads(c.stream);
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
