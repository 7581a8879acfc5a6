#pragma once

// The watch on krxptrace's standard streams. A person who has gone (a reader
// that stopped, a terminal that hung up) and an output that cannot be
// written end a run as one ^C does, through requestStop, so that the tracer
// is given back rather than held by a run killed or going on unseen.

// SIGPIPE and SIGXFSZ ignored, and a reader of standard output or error
// that is gone (`| head`, `| grep -m1`, a terminal that hung up) is one stop
// request: found by a write that fails, or by lookAtStandardStreams. When
// standard output's reader went and standard error's did not, standard error
// says so, once. A write of standard output that fails for any other reason
// (a full disk, a file-size limit) is a stop request too, said once on
// standard error ("Failed to write standard output, Reason: ...") and noted
// for the run's status. Later output to a stream whose reader went, or that
// failed, is dropped. Called once, before any thread starts: it chooses the
// streams lookAtStandardStreams looks at.
void watchStandardStreams();

// A look, once per collector pass, whether the reader of standard output or
// error is gone, where either is a pipe, a socket or a terminal: it notices a
// reader that went, or a terminal that hung up, while nothing was written.
// Costs one poll(2) without waiting.
void lookAtStandardStreams();

// Whether a write of standard output failed for another reason than a reader
// that went: the decoding of a file stops there.
bool standardOutputFailed();

// Flushes what C's stdio holds for standard output (the device library's
// messages) and takes a failure as a write of std::cout's would be taken.
void flushStandardOutputOfC();
