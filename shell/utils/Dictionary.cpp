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
    // One pass over the template: what is inserted is never scanned again,
    // so a value holding a placeholder cannot land inside another's quotes.
    std::string result;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('%', at);
        const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            break;
        }
        result.append(text, at, open - at);
        auto found = values_.find(text.substr(open + 1, close - open - 1));
        if (found == values_.end()) {
            // Not a placeholder; its closing '%' may open the next one.
            result += '%';
            at = open + 1;
            continue;
        }
        result += ShellQuote(ExpandTypedValue(found->second));
        at = close + 1;
    }
    return result.append(text, at);
}

}  // namespace vrk::ztk::shell::utils
