#pragma once

// Wording the two rules for files root writes (SharedPlaceFile.h,
// PersonsPathFile.h) share in the reasons they give.

#include <sys/types.h>

#include <string>

namespace ztk_core {

inline std::string AnotherUser(uid_t owner) { return "another user (uid " + std::to_string(owner) + ")"; }

}  // namespace ztk_core
