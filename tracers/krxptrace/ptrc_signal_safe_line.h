#pragma once

// A line composed without allocation and written with write(2): the only
// output a signal handler may make, and what the standard streams' watch
// writes from whichever thread finds a reader gone.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

class SignalSafeLine {
public:
    SignalSafeLine& operator<<(const char* text)
    {
        for (; *text != '\0' && length_ < sizeof(buffer_); ++text) {
            buffer_[length_++] = *text;
        }
        return *this;
    }

    SignalSafeLine& operator<<(int value)
    {
        char digits[12];
        size_t count = 0;
        unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            *this << "-";
        }
        while (count > 0 && length_ < sizeof(buffer_)) {
            buffer_[length_++] = digits[--count];
        }
        return *this;
    }

    void WriteTo(int fd) const
    {
        for (size_t done = 0; done < length_;) {
            ssize_t written = write(fd, buffer_ + done, length_ - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return;
            }
            done += static_cast<size_t>(written);
        }
    }

private:
    char buffer_[160];
    size_t length_ = 0;
};
