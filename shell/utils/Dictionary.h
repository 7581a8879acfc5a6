#pragma once

// The placeholders of one typed line: key to value, filled by the argument
// nodes and the loop, then substituted into the chosen command template.

#include <string>
#include <unordered_map>
#include <utility>

namespace vrk::ztk::shell::utils {

class Dictionary {
public:
    // The earlier value (empty for a new key) and whether the key was new.
    std::pair<std::string, bool> Insert(const std::string& key, const std::string& value);
    bool Erase(const std::string& key);

    // The text with every "%KEY%" of a stored key replaced by the key's value,
    // its leading "~" and its variables expanded (ExpandTypedValue), then
    // shell-quoted: values are typed or completed by the user and end up in a
    // bash command line, where they must stay one word and run nothing.
    // Placeholders of keys not stored stay as they are, and inserted values
    // are not scanned for placeholders again.
    std::string Process(const std::string& text) const;

private:
    std::unordered_map<std::string, std::string> values_;
};

}  // namespace vrk::ztk::shell::utils
