/*
 * Appends each declared option to the requester's list, in order of declaration, where the
 * dispatcher later reads them.
 */
#include "cmdparser/CommandLineRequester.h"

void CommandLineRequester::RegisterOption(const std::string& long_name, char short_name,
                                          const std::string& placeholder, const std::string& description,
                                          bool hidden, bool mandatory, uint32_t indent_level)
{
    options_.push_back(CommandLineOption{long_name, short_name, placeholder, description, indent_level, hidden,
                                         mandatory});
}
