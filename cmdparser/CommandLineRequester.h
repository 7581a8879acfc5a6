#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One declared command-line option.
struct CommandLineOption {
    std::string long_name;    // without dashes; unique within a dispatcher
    char short_name = ' ';    // ' ' means no letter
    std::string placeholder;  // value name in the help; non-empty means the option takes a value
    std::string description;
    uint32_t indent_level = 0;  // four blanks per level in the help
    bool hidden = false;        // shown only by the hidden-options help
    bool mandatory = false;     // <...> instead of [...] in the synopsis; not enforced
};

// A help entry: label names it and is never printed; column_text, when given,
// is printed in the description column beside text.
struct HelpEntry {
    std::string label;
    std::string text;
    std::string column_text;
};

struct HelpSection {
    std::string title;
    std::vector<HelpEntry> entries;
};

// A group of options that one part of a program declares and handles. The
// dispatcher hands it each of its options found on the command line.
class CommandLineRequester {
public:
    explicit CommandLineRequester(std::string name) : name_(std::move(name)) {}
    virtual ~CommandLineRequester() = default;

    void RegisterOption(const std::string& long_name, char short_name, const std::string& placeholder,
                        const std::string& description, bool hidden, bool mandatory, uint32_t indent_level);

    // value is empty for an option without one. 0 accepts the option; any
    // other result refuses it and becomes the dispatcher's result. May throw
    // a std::exception, which fails the parse with its message.
    virtual int ApplyOption(const std::string& long_name, const std::string& value) = 0;

    const std::vector<CommandLineOption>& GetOptions() const { return options_; }
    const std::string& GetName() const { return name_; }
    const std::string& GetDescription() const { return description_; }
    const std::vector<HelpSection>& GetSections() const { return sections_; }

protected:
    std::vector<CommandLineOption> options_;
    std::string name_;
    std::string description_;
    std::vector<HelpSection> sections_;
};
