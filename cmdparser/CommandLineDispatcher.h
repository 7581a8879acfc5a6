#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmdparser/CommandLineRequester.h"

// Parses a command line with getopt_long_only over the options of its
// registered requesters and hands each option found to the requester that
// declared it. After a failure, GetErrorText() says why.
//
// Uses getopt's process-wide state: one Dispatch at a time per process.
class CommandLineDispatcher {
public:
    explicit CommandLineDispatcher(std::string name) : name_(std::move(name)) {}

    // 0, or 1 when an option's names clash with an earlier requester's (or
    // its long name is empty); nothing is entered then. The requester is not
    // owned and must outlive the dispatcher.
    int RegisterRequester(CommandLineRequester* requester);

    // Parses argv[0..argc-1] (argv[0] is the program name) without changing
    // the caller's argv. Returns 0; 4 for an unknown or malformed option; the
    // non-zero result of an ApplyOption; or 1 for any other failure,
    // non-option arguments included (unless tolerant). Options of requesters
    // in skipped_requesters are recognised but not applied.
    int Dispatch(int argc, const char* const argv[], bool tolerant,
                 const std::vector<CommandLineRequester*>* skipped_requesters = nullptr);

    const std::string& GetName() const { return name_; }
    const std::vector<CommandLineRequester*>& GetRequesters() const { return requesters_; }
    // The text of the last failure; never cleared.
    const std::string& GetErrorText() const { return error_text_; }
    // Every non-option argument Dispatch has met, each followed by a blank.
    const std::string& GetLeftoverArgs() const { return leftover_args_; }

private:
    int Fail(int result, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::vector<CommandLineRequester*> requesters_;
    std::map<char, std::string> short_to_long_;
    std::map<std::string, CommandLineRequester*> long_to_requester_;
    std::string name_;
    std::string error_text_;
    std::string leftover_args_;
};
