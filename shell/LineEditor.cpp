#include "shell/LineEditor.h"

// The readline-compatible header of libedit needs stdio first.
#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <cwchar>

#include <editline/readline.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/context/Context.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/PersonsPathFile.h"

namespace vrk::ztk::shell {

namespace {

LineEditor* gEditor = nullptr;
LineEditor::CompletionHook gHook = nullptr;
void* gHookUser = nullptr;
volatile sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) { gInterrupted = 1; }

// libedit reads every key through this, so that a Ctrl+C (which the
// terminal turns into SIGINT) ends the read instead of being retried. A
// key is a character of the locale's encoding, handed over whole.
int ReadKey(FILE* stream)
{
    mbstate_t state {};
    for (;;) {
        char byte;
        ssize_t n = read(fileno(stream), &byte, 1);
        if (n < 0 && errno == EINTR && !gInterrupted) {
            continue;
        }
        if (n != 1) {
            return EOF;
        }
        wchar_t key;
        size_t used = mbrtowc(&key, &byte, 1, &state);
        if (used == static_cast<size_t>(-2)) {
            continue; // more bytes of this character follow
        }
        if (used == static_cast<size_t>(-1)) {
            return static_cast<unsigned char>(byte); // not the locale's encoding: the byte as it is
        }
        return static_cast<int>(key);
    }
}

char* Duplicate(const std::string& text)
{
    char* copy = strdup(text.c_str());
    if (copy == nullptr) {
        std::abort();
    }
    return copy;
}

// The readline form of the hook's candidates: element 0 replaces the word,
// the others (when there are two or more) are listed.
char** AttemptCompletion(const char* word, int start, int)
{
    rl_attempted_completion_over = 1; // never fall back to file names
    rl_completion_append_character = '\0';
    if (gHook == nullptr) {
        return nullptr;
    }
    std::vector<std::string> candidates;
    gHook(std::string(rl_line_buffer, static_cast<size_t>(rl_point)), start, candidates, gHookUser);
    if (candidates.empty()) {
        return nullptr;
    }
    auto** matches = static_cast<char**>(std::calloc(candidates.size() + 2, sizeof(char*)));
    if (matches == nullptr) {
        return nullptr;
    }
    if (candidates.size() == 1) {
        matches[0] = Duplicate(candidates.front());
        return matches;
    }
    std::string common = candidates.front();
    for (const auto& candidate : candidates) {
        size_t length = 0;
        while (length < common.size() && length < candidate.size() && common[length] == candidate[length]) {
            ++length;
        }
        common.resize(length);
    }
    // The typed word is never shortened.
    if (common.size() < std::strlen(word)) {
        common = word;
    }
    matches[0] = Duplicate(common);
    for (size_t i = 0; i < candidates.size(); ++i) {
        matches[i + 1] = Duplicate(candidates[i]);
    }
    return matches;
}

// Escape sequences in the prompt take no room on the screen: libedit must
// be told where they are to keep its cursor arithmetic right.
std::string MarkInvisible(const std::string& prompt)
{
    std::string marked;
    for (size_t i = 0; i < prompt.size(); ++i) {
        if (prompt[i] == '\033' && i + 1 < prompt.size() && prompt[i + 1] == '[') {
            size_t end = i + 2;
            while (end < prompt.size() && !(prompt[end] >= 0x40 && prompt[end] <= 0x7e)) {
                ++end;
            }
            marked += RL_PROMPT_START_IGNORE;
            marked += prompt.substr(i, end + 1 - i);
            marked += RL_PROMPT_END_IGNORE;
            i = end;
        } else {
            marked += prompt[i];
        }
    }
    return marked;
}

}  // namespace

LineEditor::LineEditor()
{
    ZTK_SHELL_ENSURE(gEditor == nullptr);
    gEditor = this;
    // Keys and lines in the terminal's character set.
    std::setlocale(LC_CTYPE, "");
    rl_readline_name = "ztkShell";
    rl_catch_signals = 0;
    rl_getc_function = ReadKey;
    rl_attempted_completion_function = AttemptCompletion;
    rl_completer_quote_characters = "";
    rl_initialize();
}

LineEditor::~LineEditor()
{
    gHook = nullptr;
    gHookUser = nullptr;
    gEditor = nullptr;
}

void LineEditor::SetCompletionHook(CompletionHook hook, void* user)
{
    gHook = hook;
    gHookUser = user;
}

void LineEditor::SetWordBreakCharacters(const std::string& characters)
{
    wordBreakCharacters_ = characters;
    rl_basic_word_break_characters = wordBreakCharacters_.c_str();
    rl_completer_word_break_characters = const_cast<char*>(wordBreakCharacters_.c_str());
}

std::optional<std::string> LineEditor::Input(const std::string& prompt)
{
    struct sigaction interrupt {}, previous {};
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0; // no restart: the read must see the interruption
    gInterrupted = 0;
    sigaction(SIGINT, &interrupt, &previous);
    errno = 0;
    char* line = readline(MarkInvisible(prompt).c_str());
    int error = errno;
    sigaction(SIGINT, &previous, nullptr);
    if (line == nullptr) {
        if (gInterrupted) {
            std::fputs("^C\n", stdout);
            if (std::fflush(stdout) != 0) {
                ztk_core::NoteStandardOutputFailure(errno);
            }
            error = EAGAIN;
        } else if (error == EAGAIN) {
            error = 0;
        }
        errno = error;
        return std::nullopt;
    }
    std::string text(line);
    std::free(line);
    return text;
}

void LineEditor::HistoryAdd(const std::string& line) { add_history(line.c_str()); }

namespace {

// libedit opens history files by name; the name of an open descriptor
// makes it use the file this process opened, links not followed.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The history file under the rule for paths a person names, and writable by
// nobody else. Made under sudo, it is the person's, for their later runs.
int OpenHistory(const std::string& path, int flags, std::string& error)
{
    error.clear();
    ztk_core::PersonsPathFailure failure;
    int fd = ztk_core::OpenFileAtPersonsPath(path, flags, 0600, ztk_core::kPersonPathGiveToPerson, &failure);
    if (fd < 0) {
        if (errno != ENOENT || (flags & O_CREAT) != 0) {
            error = failure.text;
        }
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": is writable by other users";
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int LineEditor::HistoryLoad(const std::string& path, std::string& error)
{
    int fd = OpenHistory(path, O_RDONLY, error);
    if (fd < 0) {
        return -1;
    }
    int result = read_history(DescriptorPath(fd).c_str());
    close(fd);
    return result;
}

int LineEditor::HistorySave(const std::string& path, std::string& error)
{
    int fd = OpenHistory(path, O_WRONLY | O_CREAT, error);
    if (fd < 0) {
        return -1;
    }
    int result = write_history(DescriptorPath(fd).c_str());
    close(fd);
    return result;
}

}  // namespace vrk::ztk::shell
