/*
 * Registering a requester fills two maps, from letter to long name and from long name to
 * requester, and refuses clashes. Dispatch then builds getopt_long_only tables afresh from every
 * registered requester's options. It hands each option found, with its value or an empty string,
 * to the owning requester's ApplyOption. Requesters must be registered before Dispatch runs. Each
 * failure stores a message through Fail and returns a code, and non-option arguments are gathered
 * in leftover_args_.
 */
#include "cmdparser/CommandLineDispatcher.h"

#include <getopt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <set>

namespace {

// A blank short name marks an option that has no letter, so it can be reached only by its long
// name.
constexpr char kNoLetter = ' ';

}  // namespace

// Returns its first argument, so that callers can write `return Fail(...)` and set the error text
// in the same step.
int CommandLineDispatcher::Fail(int result, const char* format, ...)
{
    // Error texts are cut to what one 1024-byte buffer holds.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    error_text_ = text;
    return result;
}

int CommandLineDispatcher::RegisterRequester(CommandLineRequester* requester)
{
    const std::string& requesterName = requester->GetName();
    // The first pass only checks and the second enters, so a refused requester leaves both maps
    // untouched. Clashes are checked only against earlier requesters: two options of this
    // requester with the same name both pass, and the later one's entries overwrite the earlier
    // one's.
    for (const CommandLineOption& option : requester->GetOptions()) {
        if (option.long_name.empty()) {
            return Fail(1, "Requester \"%s\" has long option empty", requesterName.c_str());
        }
        if (auto holder = long_to_requester_.find(option.long_name); holder != long_to_requester_.end()) {
            return Fail(1, "Option \"%s\" from requester \"%s\" already exists in requester \"%s\"",
                        option.long_name.c_str(), requesterName.c_str(), holder->second->GetName().c_str());
        }
        if (option.short_name == kNoLetter) {
            continue;
        }
        if (auto letter = short_to_long_.find(option.short_name); letter != short_to_long_.end()) {
            // The lookup with at() cannot throw, because every long name in short_to_long_ was
            // entered into long_to_requester_ in the same pass.
            return Fail(1, "Option '%c' from requester \"%s\" already exists in requester \"%s\"", option.short_name,
                        requesterName.c_str(), long_to_requester_.at(letter->second)->GetName().c_str());
        }
    }
    for (const CommandLineOption& option : requester->GetOptions()) {
        long_to_requester_[option.long_name] = requester;
        if (option.short_name != kNoLetter) {
            short_to_long_[option.short_name] = option.long_name;
        }
    }
    requesters_.push_back(requester);
    return 0;
}

int CommandLineDispatcher::Dispatch(int argc, const char* const argv[], bool tolerant,
                                    const std::vector<CommandLineRequester*>* skipped_requesters)
{
    // A negative count is parsed as an empty command line.
    argc = std::max(argc, 0);

    // getopt permutes the vector it works on; the caller's argv stays as given.
    std::vector<std::string> copies;
    std::vector<char*> args;
    try {
        // Reserving up front keeps copies from reallocating, which would move short strings and
        // leave the pointers in args dangling.
        copies.reserve(static_cast<size_t>(argc));
        args.reserve(static_cast<size_t>(argc) + 1);
    } catch (const std::bad_alloc&) {
        return Fail(1, "Fail to allocate internal argv for parsing");
    }
    for (int i = 0; i < argc; ++i) {
        try {
            copies.emplace_back(argv[i]);
        } catch (const std::bad_alloc&) {
            return Fail(1, "Fail to allocate internal argv[%u] for parsing", static_cast<unsigned>(i));
        }
        args.push_back(copies.back().data());
    }
    // getopt expects argv[argc] to be a null pointer.
    args.push_back(nullptr);

    // One long-table row per declared option, so that a long name declared
    // twice in one requester cannot overrun the table.
    std::string shortOptions;
    std::vector<option> longOptions;
    std::set<int> acceptedCodes;
    try {
        for (const CommandLineRequester* requester : requesters_) {
            for (const CommandLineOption& declared : requester->GetOptions()) {
                const bool takesValue = !declared.placeholder.empty();
                // For a letter-less option with a null flag, getopt_long_only returns 0 and sets
                // the row index; an option with a letter returns that letter even when it is given
                // by its long name.
                const int code = declared.short_name == kNoLetter ? 0 : declared.short_name;
                if (declared.short_name != kNoLetter) {
                    // A colon after the letter tells getopt that the option takes a value, as in
                    // "ab:".
                    shortOptions += declared.short_name;
                    if (takesValue) {
                        shortOptions += ':';
                    }
                }
                // The row points into the requester's long_name string, so the requesters must
                // stay alive and unchanged until Dispatch returns.
                longOptions.push_back(
                    option{declared.long_name.c_str(), takesValue ? required_argument : no_argument, nullptr, code});
                acceptedCodes.insert(code);
            }
        }
        // getopt_long requires an all-zero row to end the table.
        longOptions.push_back(option{nullptr, 0, nullptr, 0});
    } catch (const std::bad_alloc&) {
        return Fail(1, "Fail to allocate long_options_arr");
    }

    // Setting opterr to 0 stops getopt from printing its own messages when tolerant.
    opterr = tolerant ? 0 : 1;
    optind = 0;  // 0 makes getopt start afresh, so Dispatch may run again
    for (;;) {
        int index = 0;
        const int code = getopt_long_only(argc, args.data(), shortOptions.c_str(), longOptions.data(), &index);
        if (code == -1) {
            break;
        }
        if (code == '?') {
            // Even when tolerant, an unknown argv[1] fails: once getopt has stepped past it,
            // optind is 2.
            if (tolerant && optind != 2) {
                continue;
            }
            return Fail(4, "Bad input parameter");
        }
        std::string name;
        // The name comes from the table row that getopt matched.
        if (code == 0) {
            name = longOptions[static_cast<size_t>(index)].name;
        } else if (!acceptedCodes.contains(code)) {
            return Fail(1, "getopt_long_only() returned character code 0%o", static_cast<unsigned>(code));
        } else if (auto letter = short_to_long_.find(static_cast<char>(code)); letter != short_to_long_.end()) {
            name = letter->second;
        }

        // An option declared after its requester was registered was never
        // checked for clashes, so it is not accepted, by letter or by name.
        auto owner = long_to_requester_.find(name);
        if (owner == long_to_requester_.end()) {
            return Fail(4, "Bad input parameter");
        }
        CommandLineRequester* requester = owner->second;
        // The option, with its value, is consumed, but its requester's ApplyOption is not called.
        if (skipped_requesters != nullptr &&
            std::find(skipped_requesters->begin(), skipped_requesters->end(), requester) != skipped_requesters->end()) {
            continue;
        }
        int result = 0;
        try {
            // A null optarg, as for an option without a value, is passed as an empty string.
            result = requester->ApplyOption(name, optarg != nullptr ? optarg : "");
        } catch (const std::exception& error) {
            return Fail(1, "%s", error.what());
        }
        if (result != 0) {
            return Fail(result, "Failed to handle option %s", name.c_str());
        }
    }

    // By default getopt moves non-option arguments behind the options, so everything from optind
    // on is left over. The text is appended to leftover_args_, which grows over repeated calls.
    if (optind < argc) {
        for (; optind < argc; ++optind) {
            leftover_args_.append(args[static_cast<size_t>(optind)]).append(" ");
        }
        if (!tolerant) {
            // When tolerant, the leftovers are kept and 0 is returned.
            return Fail(1, "Found some non-option ARGV-elements %s", leftover_args_.c_str());
        }
    }
    return 0;
}
