#pragma once

// The nodes of the command tree. Each node consumes one or two tokens of a
// typed line and hands the rest to one of its children, until a node
// chooses a command template, produces a message, changes a setting or
// rejects the line. The same walk answers completion and help.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/context/CommandTemplate.h"
#include "shell/utils/Dictionary.h"

namespace vrk::ztk::shell {

// Broken invariants of the built-in tree end the program at once, in every
// build type.
[[noreturn]] void ProgrammingError(const char* what);
#define ZTK_SHELL_ENSURE(condition)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            ::vrk::ztk::shell::ProgrammingError(#condition);                                                           \
        }                                                                                                              \
    } while (false)

class Context {
public:
    enum class Status {
        Handled = 1,           // a shell setting was changed
        CommandReady = 2,      // a command template was chosen
        MessageReady = 3,      // a message was produced
        UnrecognizedInput = 4, // a token names no child; error position = its start
        InputExpected = 5,     // the line ended too early; error position = its length
    };
    using Position = std::string::size_type;

    explicit Context(std::string name) : name_(std::move(name)) {}
    virtual ~Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Candidates for the rest of the line below this node.
    virtual std::vector<std::string> Complete(std::string rest) = 0;
    virtual Status Handle(const std::string& line, Position pos, CommandTemplate& command, utils::Dictionary& dictionary,
                          std::string& message, Position& errpos) = 0;
    // Debug dump of the subtree.
    virtual std::string ToString() const;
    virtual std::string ContextHelp(const std::string& rest, Position pos) = 0;
    // Candidates for an argument node's argument.
    virtual std::vector<std::string> CompleteSecondToken(std::string token);

    void SetCommandTemplate(CommandTemplate command) { command_template_ = std::move(command); }
    void SetDescription(std::string description) { description_ = std::move(description); }
    void SetKey(std::string key) { key_ = std::move(key); }
    // Takes the child over, replacing (and destroying) one of the same name.
    void AddChild(const std::string& name, std::unique_ptr<Context> child);

    const std::string& Name() const { return name_; }
    const std::string& Description() const { return description_; }

protected:
    Context* Child(const std::string& name) const;

    std::string name_;
    CommandTemplate command_template_;
    std::string key_;
    std::string description_;
    std::unordered_map<std::string, std::unique_ptr<Context>> children_;
};

// A keyword node (the root is one, with the empty name).
class SingleTokenContext : public Context {
public:
    using Context::Context;
    std::vector<std::string> Complete(std::string rest) override;
    Status Handle(const std::string& line, Position pos, CommandTemplate& command, utils::Dictionary& dictionary,
                  std::string& message, Position& errpos) override;
    std::string ContextHelp(const std::string& rest, Position pos) override;
};

// A keyword followed by one argument token; the keyword is consumed by the
// parent, the argument here (stored under the key, when there is one).
class DoubleTokenContext : public SingleTokenContext {
public:
    using SingleTokenContext::SingleTokenContext;
    std::vector<std::string> Complete(std::string rest) override;
    Status Handle(const std::string& line, Position pos, CommandTemplate& command, utils::Dictionary& dictionary,
                  std::string& message, Position& errpos) override;
    std::vector<std::string> CompleteSecondToken(std::string token) override = 0;

protected:
    std::vector<std::string> CompleteNextToken(const std::string& rest);
    // What the node does when the line ends after its argument.
    virtual Status ArgumentIsLast(const std::string& line, Position argStart, const std::string& arg,
                                  CommandTemplate& command, std::string& message, Position& errpos);
};

}  // namespace vrk::ztk::shell
