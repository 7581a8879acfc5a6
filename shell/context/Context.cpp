/*
 * Implements the tree walk that execution, completion and help share. SingleTokenContext matches
 * one blank-separated word exactly against its children and recurses with the rest of the line.
 * DoubleTokenContext first takes an argument word and stores it under its key, then either
 * finishes through ArgumentIsLast or continues into the child named by the next word. Errors
 * report the start of an unknown word, or the line length when input ended early; broken
 * invariants abort through ProgrammingError.
 */
#include "shell/context/Context.h"

#include <cstdio>
#include <cstdlib>

#include "shell/utils/Strings.h"

namespace vrk::ztk::shell {

using utils::kNoPosition;

void ProgrammingError(const char* what)
{
    std::fprintf(stderr, "ztk-shell: internal error: %s\n", what);
    // Aborts without unwinding; the death tests match the "internal error" text.
    std::abort();
}

std::string Context::ToString() const
{
    std::string text = utils::StringFormat("keyword: %s\ncommand template: %s\n", name_.c_str(),
                                           command_template_.text.empty() ? "noop" : command_template_.text.c_str());
    // Children follow in the hash map's iteration order, which is unspecified when there are
    // several.
    if (!children_.empty()) {
        text += "{ ";
        for (const auto& [name, child] : children_) {
            text += child->ToString();
        }
        text += " }";
    }
    return text;
}

std::vector<std::string> Context::CompleteSecondToken(std::string) { return {}; }

void Context::AddChild(const std::string& name, std::unique_ptr<Context> child)
{
    // Lookups use this map key, not the child's Name().
    children_[name] = std::move(child);
}

Context* Context::Child(const std::string& name) const
{
    // Matching is exact and case-sensitive, so "FW" finds nothing.
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second.get();
}

std::vector<std::string> SingleTokenContext::Complete(std::string rest)
{
    const std::string s = utils::StripLeadingWhitespaces(rest);
    const auto separator = utils::FindSeparator(s, 0);
    // A partial last word offers every child it prefixes; an empty word lists them all.
    if (separator == s.size()) {
        std::vector<std::string> names;
        for (const auto& [name, child] : children_) {
            if (name.compare(0, s.size(), s) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }
    Context* child = Child(s.substr(0, separator));
    // A finished word that names no child completes nothing, as with "xyz ".
    if (child == nullptr) {
        return {};
    }
    const auto next = utils::SkipLeadingWhitespaces(s, separator);
    // When only blanks follow the word, the child completes from scratch, so "fw " lists all of
    // fw's children.
    return child->Complete(next == kNoPosition ? std::string() : s.substr(next));
}

Context::Status SingleTokenContext::Handle(const std::string& line, Position pos, CommandTemplate& command,
                                           utils::Dictionary& dictionary, std::string& message, Position& errpos)
{
    // A keyword node consumes no argument, so a key set on it could never be filled.
    ZTK_SHELL_ENSURE(key_.empty());
    const auto start = utils::SkipLeadingWhitespaces(line, pos);
    // The line ends at this node: its own template runs if it has one; otherwise errpos is the
    // line's end, e.g. 2 for "fw".
    if (start == kNoPosition) {
        if (!command_template_.text.empty()) {
            command = command_template_;
            return Status::CommandReady;
        }
        errpos = line.size();
        return Status::InputExpected;
    }
    const auto end = utils::FindSeparator(line, start);
    Context* child = Child(line.substr(start, end - start));
    if (child == nullptr) {
        // The error points at the unknown word, e.g. 3 for "fw foo".
        errpos = start;
        return Status::UnrecognizedInput;
    }
    // The child gets the next word's start, or kNoPosition when only blanks follow; the "fw" case
    // expecting errpos 2 relies on that value passing through the child's own skip.
    return child->Handle(line, utils::SkipLeadingWhitespaces(line, end), command, dictionary, message, errpos);
}

std::string SingleTokenContext::ContextHelp(const std::string& rest, Position)
{
    const std::string s = utils::StripLeadingWhitespaces(rest);
    if (s.empty()) {
        return description_;
    }
    const auto separator = utils::FindSeparator(s, 0);
    Context* child = Child(s.substr(0, separator));
    if (separator == s.size()) {
        // A single word gives that child's help, or this node's own description when no child has
        // that name, as ".help fw nothing" shows.
        return child != nullptr ? child->ContextHelp("", 0) : description_;
    }
    if (child == nullptr) {
        // An unknown word with more words after it gives empty help.
        return "";
    }
    const auto next = utils::SkipLeadingWhitespaces(s, separator);
    return child->ContextHelp(next == kNoPosition ? std::string() : s.substr(next), 0);
}

std::vector<std::string> DoubleTokenContext::Complete(std::string rest)
{
    const std::string s = utils::StripLeadingWhitespaces(rest);
    if (s.empty()) {
        // Here the first word is the argument, and the subclass completes it while it is empty or
        // partial.
        return CompleteSecondToken("");
    }
    const auto separator = utils::FindSeparator(s, 0);
    if (separator == s.size()) {
        return CompleteSecondToken(s);
    }
    const auto next = utils::SkipLeadingWhitespaces(s, separator);
    // The argument's value is not checked; later words complete the children, so "port speed HDR "
    // gives nothing.
    return CompleteNextToken(next == kNoPosition ? std::string() : s.substr(next));
}

std::vector<std::string> DoubleTokenContext::CompleteNextToken(const std::string& rest)
{
    return SingleTokenContext::Complete(rest);
}

Context::Status DoubleTokenContext::Handle(const std::string& line, Position pos, CommandTemplate& command,
                                           utils::Dictionary& dictionary, std::string& message, Position& errpos)
{
    const auto start = utils::SkipLeadingWhitespaces(line, pos);
    if (start == kNoPosition) {
        errpos = line.size();
        return Status::InputExpected;
    }
    const auto end = utils::FindSeparator(line, start);
    const std::string arg = line.substr(start, end - start);
    if (!key_.empty()) {
        // The argument is stored before the rest is checked, so it stays in the dictionary even if
        // a later word is rejected.
        dictionary.Insert(key_, arg);
    }
    const auto next = utils::SkipLeadingWhitespaces(line, end);
    if (next == kNoPosition) {
        return ArgumentIsLast(line, start, arg, command, message, errpos);
    }
    const auto nextEnd = utils::FindSeparator(line, next);
    // Any word after the argument must name a child; errpos is that word's start, e.g. 15 for
    // "port speed HDR x".
    Context* child = Child(line.substr(next, nextEnd - next));
    if (child == nullptr) {
        errpos = next;
        return Status::UnrecognizedInput;
    }
    // Passes the position right after the child's keyword; the child skips blanks itself.
    return child->Handle(line, nextEnd, command, dictionary, message, errpos);
}

Context::Status DoubleTokenContext::ArgumentIsLast(const std::string&, Position, const std::string&,
                                                   CommandTemplate& command, std::string&, Position&)
{
    command = command_template_;
    return Status::CommandReady;
}

}  // namespace vrk::ztk::shell
