#pragma once

#include <exception>
#include <string>

// A failure of the USB bridge tool or of its commands; the message is what
// the tool prints.
class UPBToolException : public std::exception {
public:
    explicit UPBToolException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
