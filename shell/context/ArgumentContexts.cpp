/*
 * Implements the argument nodes of the command tree. Each one overrides CompleteSecondToken to
 * draw candidates from a fixed list, the file system or a device scan. Some also override
 * ArgumentIsLast, which DoubleTokenContext::Handle calls with the argument token when the line
 * ends right after it. The extension node maps lowercased extensions to templates registered at
 * build time, the device node writes through a string it only references, and the help node reuses
 * the root's completion and help.
 */
#include "shell/context/ArgumentContexts.h"

#include <algorithm>
#include <cstdio>

#include "shell/Device.h"
#include "shell/utils/Files.h"
#include "shell/utils/Strings.h"

namespace vrk::ztk::shell {

namespace {

// Returns the values that start with the token once its leading blanks are dropped, in list order;
// an empty token matches every value.
std::vector<std::string> WithPrefix(const std::vector<std::string>& values, const std::string& token)
{
    const std::string s = utils::StripLeadingWhitespaces(token);
    std::vector<std::string> found;
    for (const auto& value : values) {
        // A value shorter than the token never matches, because its whole text is compared against
        // the longer token.
        if (value.compare(0, s.size(), s) == 0) {
            found.push_back(value);
        }
    }
    return found;
}

// DoubleTokenContext::Complete passes only separator-free words, so a blank or tab here means a
// direct caller broke that rule, and the program aborts.
void EnsureOneToken(const std::string& token)
{
    ZTK_SHELL_ENSURE(token.find_first_of(" \t") == std::string::npos);
}

}  // namespace

EnumerableContext::EnumerableContext(std::string name, std::vector<std::string> values)
    : DoubleTokenContext(std::move(name)), values_(std::move(values))
{
}

std::vector<std::string> EnumerableContext::CompleteSecondToken(std::string token)
{
    EnsureOneToken(token);
    // Matching is by prefix, so "FDR" yields both "FDR" and "FDR10".
    return WithPrefix(values_, token);
}

LinkSpeedContext::LinkSpeedContext(std::string name) : EnumerableContext(std::move(name), LinkSpeeds()) {}

const std::vector<std::string>& LinkSpeedContext::LinkSpeeds()
{
    // Built once on first use and shared by every LinkSpeedContext.
    static const std::vector<std::string> speeds = {
        "DDR",  "EDR",    "FDR",    "FDR10",   "HDR",     "NDR",     "QDR",     "SDR",     "1G",
        "2.5G", "10G",    "25G",    "40X",     "50G",     "50G_1X",  "50G_2X",  "100G",    "100G_1X",
        "100G_2X", "100G_4X", "200G_2X", "200G_4X", "400G_4X", "400G_8X", "800G_8X"};
    return speeds;
}

std::vector<std::string> FilenameContext::CompleteSecondToken(std::string token)
{
    EnsureOneToken(token);
    std::vector<std::string> names = utils::CompleteFilename(token);
    // A lone match that is a directory gets a trailing '/', so the next Tab lists its entries;
    // with several matches the names stay as found.
    if (names.size() == 1 && utils::IsDirectory(names.front())) {
        names.front() += '/';
    }
    return names;
}

void MultiCommandByFileExtensionContext::AddCommandTemplate(const CommandTemplate& extensionTemplate)
{
    const std::string& text = extensionTemplate.text;
    // The text needs at least three characters, with the same delimiter at both ends.
    ZTK_SHELL_ENSURE(text.size() >= 3 && text.back() == text.front());
    const char delimiter = text.front();
    const auto middle = text.find(delimiter, 1);
    // There must be exactly three delimiters: "#bincmd#" fails because the second delimiter is the
    // last character, and "#bin#a#b#" fails because another delimiter follows it before the end.
    ZTK_SHELL_ENSURE(middle < text.size() - 1 && text.find(delimiter, middle + 1) == text.size() - 1);
    std::string extension = text.substr(1, middle - 1);
    // Lowercasing is ASCII-only, the same as in ArgumentIsLast, so "BIN" and "bin" share one key.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    // try_emplace keeps any earlier entry; "#BIN#first %IMAGE_FILENAME%#" registers "bin" with the
    // text between the second and last delimiters.
    templates_by_extension_.try_emplace(extension,
                                        CommandTemplate{text.substr(middle + 1, text.size() - middle - 2),
                                                        extensionTemplate.sudo});
}

Context::Status MultiCommandByFileExtensionContext::ArgumentIsLast(const std::string&, Position argStart,
                                                                   const std::string& arg, CommandTemplate& command,
                                                                   std::string&, Position& errpos)
{
    // The file name's own extension: the line may go on with blanks before a
    // pipe was cut off.
    const auto dot = arg.rfind('.');
    // The last dot decides: "./v1.2/fw.qfa" gives "qfa", while "./dir.d/image" gives "d/image",
    // which matches nothing.
    if (dot == std::string::npos) {
        errpos = argStart;
        return Status::UnrecognizedInput;
    }
    std::string extension = arg.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    auto it = templates_by_extension_.find(extension);
    if (it == templates_by_extension_.end()) {
        errpos = argStart;
        return Status::UnrecognizedInput;
    }
    // Copies both the text and the sudo flag of the registered template.
    command = it->second;
    return Status::CommandReady;
}

// The referenced string must outlive the node, since the selection is written through it.
DeviceSelectionContext::DeviceSelectionContext(std::string name, std::string& device)
    : DoubleTokenContext(std::move(name)), device_(device)
{
}

std::vector<std::string> DeviceSelectionContext::CompleteSecondToken(std::string token)
{
    EnsureOneToken(token);
    // Completion offers Device::Scan() results, while ArgumentIsLast checks against
    // Device::ScanAll().
    return WithPrefix(Device::Scan(), token);
}

Context::Status DeviceSelectionContext::ArgumentIsLast(const std::string&, Position, const std::string& arg,
                                                       CommandTemplate&, std::string&, Position&)
{
    const auto known = Device::ScanAll();
    // An unknown device only prints a warning to standard output; it is selected anyway.
    if (std::find(known.begin(), known.end(), arg) == known.end()) {
        std::printf("\n\033[1;33mWarning: selected device '%s' is not recognized by the application.\n"
                    "You may still continue to use it, but please be aware that the tools may\n"
                    "misbehave.\n"
                    "You can always change a device using '.set device <device>'-command again.\033[0m\n\n",
                    arg.c_str());
    }
    // Reached only when the device ends the line, so ".set device 21:00.0 x" leaves the previous
    // selection unchanged.
    device_ = arg;
    return Status::Handled;
}

ContextHelpContext::ContextHelpContext(std::string name, Context& root) : Context(std::move(name)), root_(root) {}

std::vector<std::string> ContextHelpContext::Complete(std::string rest)
{
    // std::erase removes this node's own name, so ".help " never offers ".help".
    std::vector<std::string> candidates = root_.Complete(std::move(rest));
    std::erase(candidates, name_);
    return candidates;
}

Context::Status ContextHelpContext::Handle(const std::string& line, Position, CommandTemplate&, utils::Dictionary&,
                                           std::string& message, Position&)
{
    // The whole line is passed in; ContextHelp skips its first word, the ".help" keyword itself.
    message = ContextHelp(line, 0);
    return Status::MessageReady;
}

std::string ContextHelpContext::ContextHelp(const std::string& line, Position)
{
    const std::string s = utils::StripLeadingWhitespaces(line);
    if (s.empty()) {
        // ".help .help": help on help is the introduction, which explains it.
        return root_.Description();
    }
    const auto separator = utils::FindSeparator(s, 0);
    // Both ".help" alone and ".help" followed only by blanks end in root's own description;
    // otherwise the rest, leading blank included, walks root's help.
    if (separator == s.size()) {
        return root_.ContextHelp("", 0);
    }
    return root_.ContextHelp(s.substr(separator), 0);
}

}  // namespace vrk::ztk::shell
