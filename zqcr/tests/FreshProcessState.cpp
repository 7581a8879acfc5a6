// Each test meets the library as a new process would, whatever ran before it
// in this one: the user-level mode is decided again, against the machine the
// test sets up.

#include <gtest/gtest.h>

#include "zqcr/zqcr_internal.h"

namespace {

class FreshProcessState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { zqcr::ResetUserLevelMode(); }
};

const bool kRegistered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return true;
}();

}  // namespace
