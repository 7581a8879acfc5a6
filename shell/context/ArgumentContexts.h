#pragma once

// Argument nodes: the keyword's argument is any token; what they differ in
// is where completion finds candidates and, for some, what the node does
// when the line ends after the argument.

#include <string>
#include <unordered_map>
#include <vector>

#include "shell/context/Context.h"

namespace vrk::ztk::shell {

// Values from a fixed list. The list serves completion only: any token is
// accepted (a comma-separated list of values is one token).
class EnumerableContext : public DoubleTokenContext {
public:
    EnumerableContext(std::string name, std::vector<std::string> values);
    std::vector<std::string> CompleteSecondToken(std::string token) override;

private:
    std::vector<std::string> values_;
};

class LinkSpeedContext : public EnumerableContext {
public:
    explicit LinkSpeedContext(std::string name);
    static const std::vector<std::string>& LinkSpeeds();
};

// A file name, completed from the file system.
class FilenameContext : public DoubleTokenContext {
public:
    using DoubleTokenContext::DoubleTokenContext;
    std::vector<std::string> CompleteSecondToken(std::string token) override;
};

// A file name whose extension chooses the command.
class MultiCommandByFileExtensionContext : public FilenameContext {
public:
    using FilenameContext::FilenameContext;
    // extensionTemplate.text is d extension d command d, d being its first
    // character; the first template registered for an extension stays.
    void AddCommandTemplate(const CommandTemplate& extensionTemplate);

protected:
    Status ArgumentIsLast(const std::string& line, Position argStart, const std::string& arg,
                          CommandTemplate& command, std::string& message, Position& errpos) override;

private:
    std::unordered_map<std::string, CommandTemplate> templates_by_extension_;
};

// ".set device": selects the device the commands operate on.
class DeviceSelectionContext : public DoubleTokenContext {
public:
    DeviceSelectionContext(std::string name, std::string& device);
    std::vector<std::string> CompleteSecondToken(std::string token) override;

protected:
    Status ArgumentIsLast(const std::string& line, Position argStart, const std::string& arg,
                          CommandTemplate& command, std::string& message, Position& errpos) override;

private:
    std::string& device_;
};

// ".help": the help of the node that the words after it reach.
class ContextHelpContext : public Context {
public:
    ContextHelpContext(std::string name, Context& root);
    std::vector<std::string> Complete(std::string rest) override;
    Status Handle(const std::string& line, Position pos, CommandTemplate& command, utils::Dictionary& dictionary,
                  std::string& message, Position& errpos) override;
    std::string ContextHelp(const std::string& line, Position pos) override;

private:
    Context& root_;
};

}  // namespace vrk::ztk::shell
