// krxptrace's command line: the input's NUL-separated words are the
// arguments, parsed and checked as the program does before it runs. Input
// starting with a byte of 0xff instead wraps its text as the help does, with
// the width and indent of the next two bytes.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "cmdparser/HelpFormatter.h"
#include "tracers/krxptrace/ptrc_arg_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Complaints about the arguments would drown the fuzzer's own output.
    static const bool quiet = (std::cerr.setstate(std::ios::badbit), std::cout.setstate(std::ios::badbit), true);
    (void)quiet;

    if (size >= 3 && data[0] == 0xff) {
        const size_t width = 1 + data[1] % 100;
        const size_t indent = data[2] % 60;
        const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
        WrapText(text, width, indent, (data[1] & 0x80) != 0, (data[2] & 0x80) != 0);
        return 0;
    }
    std::vector<std::string> words{"krxptrace"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    CmdLineParserParams params;
    PtrcCmdLineParser parser(&params);
    if (parser.parse(static_cast<int>(argv.size()), argv.data()) == 0) {
        params.validate();
    }
    return 0;
}
