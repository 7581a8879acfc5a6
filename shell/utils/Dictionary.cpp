#include "shell/utils/Dictionary.h"

#include "shell/utils/Files.h"
#include "shell/utils/Strings.h"

namespace vrk::ztk::shell::utils {

std::pair<std::string, bool> Dictionary::Insert(const std::string& key, const std::string& value)
{
    auto [it, inserted] = values_.try_emplace(key, value);
    if (inserted) {
        return {std::string(), true};
    }
    std::string earlier = std::move(it->second);
    it->second = value;
    return {std::move(earlier), false};
}

bool Dictionary::Erase(const std::string& key) { return values_.erase(key) > 0; }

std::string Dictionary::Process(const std::string& text) const
{
    std::string result = text;
    for (const auto& [key, value] : values_) {
        const std::string pattern = "%" + key + "%";
        const std::string replacement = ShellQuote(ExpandTypedValue(value));
        // The search goes on after the inserted value, so a value holding a
        // placeholder of its own key is inserted once.
        for (auto pos = result.find(pattern); pos != std::string::npos;
             pos = result.find(pattern, pos + replacement.size())) {
            result.replace(pos, pattern.size(), replacement);
        }
    }
    return result;
}

}  // namespace vrk::ztk::shell::utils
