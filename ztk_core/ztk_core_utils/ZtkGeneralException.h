#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace ztk_core {

// The one exception type of the framework and of the programs built on it.
class ZtkGeneralException : public std::exception {
public:
    ZtkGeneralException(std::string message, int32_t code) : message_(std::move(message)), code_(code) {}

    const char* what() const noexcept override { return message_.c_str(); }
    int32_t GetCode() const noexcept { return code_; }

private:
    std::string message_;
    int32_t code_;
};

}  // namespace ztk_core
