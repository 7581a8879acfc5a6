#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "cmdparser/CommandLineRequester.h"

// A requester that records every option handed to it as "name=value", and
// can be told to refuse or throw on one option.
class RecordingRequester : public CommandLineRequester {
public:
    using CommandLineRequester::CommandLineRequester;

    int ApplyOption(const std::string& long_name, const std::string& value) override
    {
        applied.push_back(long_name + "=" + value);
        if (long_name == throwOn) {
            throw std::invalid_argument("stoi");
        }
        return long_name == refuseOn ? refuseWith : 0;
    }

    void SetDescription(const std::string& text) { description_ = text; }
    void AddSection(const HelpSection& section) { sections_.push_back(section); }

    std::vector<std::string> applied;
    std::string throwOn;
    std::string refuseOn;
    int refuseWith = 0;
};
