#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cmdparser/CommandLineDispatcher.h"
#include "cmdparser/CommandLineRequester.h"

// Help text built from the option declarations. Fixed layout: items and
// one-column text indented by 8; option texts in a 45-wide column from 8,
// then ": " at columns 53-54 and descriptions wrapped in 45 columns from 55.
// Hidden mode lists only hidden options; normal mode only the others.

// NAME, SYNOPSIS, DESCRIPTION (normal mode only), OPTIONS and the further
// sections whose titles are not in skippedTitles.
std::string FormatUsage(const CommandLineDispatcher& dispatcher, bool hidden,
                        const std::vector<std::string>& skippedTitles = {});
std::string FormatSynopsis(const CommandLineDispatcher& dispatcher, bool hidden);
std::string FormatRequesterSynopsis(const CommandLineRequester& requester, bool hidden);
std::string FormatRequesterOptions(const CommandLineRequester& requester, bool hidden);
std::string FormatDescriptionSection(const CommandLineRequester& requester);
std::string FormatSections(const CommandLineRequester& requester, const std::vector<std::string>& skippedTitles);
std::string FormatHelpEntries(const std::vector<HelpEntry>& entries);
// "-d|--device <upb_device>", indented by four blanks per level.
std::string FormatOptionText(const CommandLineOption& option);

// Wraps text within width columns, each new line indented by indent blanks;
// indented says the text already starts with its indentation. With pad, the
// last line is filled with blanks to width + indent and ": " is appended.
std::string WrapText(std::string text, size_t width, size_t indent, bool indented, bool pad);
