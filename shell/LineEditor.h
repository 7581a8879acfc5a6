#pragma once

// The line editor, on libedit's readline-compatible interface: input with
// a prompt, history in a file, and completion of whole tokens.
//
// Completion follows one model: the shell's hook gets the text up to the
// cursor and returns whole candidates for the word under the cursor (words
// break at blanks only); a lone candidate replaces the word as it is (the
// hook has added the blank it wants), several replace it by their common
// prefix, and a second Tab lists them. Ctrl+C while editing drops the line:
// Input then returns no line with errno EAGAIN, and the caller asks again.

#include <optional>
#include <string>
#include <vector>

namespace vrk::ztk::shell {

class LineEditor {
public:
    using CompletionHook = void (*)(const std::string& text, int breakPosition,
                                    std::vector<std::string>& completions, void* user);

    // libedit keeps one editor per process; so does this class.
    LineEditor();
    ~LineEditor();
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    void SetCompletionHook(CompletionHook hook, void* user);
    void SetWordBreakCharacters(const std::string& characters);

    // The line read, or none: at end of input (errno is not EAGAIN), or
    // after Ctrl+C (errno EAGAIN).
    std::optional<std::string> Input(const std::string& prompt);

    void HistoryAdd(const std::string& line);
    // Only a file of the caller's own that nobody else can write to, in a
    // directory of root's or the caller's that nobody else can write to, is
    // read or written (a shell run as root in another user's directory must
    // neither take their lines nor give them its own); no link is followed,
    // and a new file is made readable and writable by its owner only.
    // 0 on success; -1 otherwise, with error holding "<path>: <reason>" when
    // the file was refused and empty when it is merely missing.
    int HistoryLoad(const std::string& path, std::string& error);
    int HistorySave(const std::string& path, std::string& error);

private:
    std::string wordBreakCharacters_;
};

}  // namespace vrk::ztk::shell
