/*
 * Tests DynamicLinking against the library named by ZTK_STAND_IN_LIBRARY: a load followed by
 * GetFunctionAddress resolves a symbol, and the second argument chooses between a null result and
 * a std::invalid_argument throw when the symbol is missing. A library that cannot be loaded throws
 * ZtkGeneralException carrying the dlerror text, and the load and lookup steps are logged at Info
 * level. SetUp gives each test a fresh instance from CreateDynamicLinking.
 */
#include "ztk_core/ztk_core_utils/load_shared_library/DynamicLinking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

class DynamicLinkingTest : public testing::Test {
protected:
    // The factory fills the unique_ptr; the log checked below names LinuxDynamicLinking as the
    // class that does the work.
    void SetUp() override { CreateDynamicLinking(linking_); }
    std::unique_ptr<DynamicLinking> linking_;
};

TEST_F(DynamicLinkingTest, ResolvesAFunctionOfALoadedLibrary)
{
    ASSERT_EQ(linking_->LoadDynamicLibrary(ZTK_STAND_IN_LIBRARY), 0);
    // With false, a missing name would throw; here the name exists and its function returns 42.
    auto answer = reinterpret_cast<int (*)()>(linking_->GetFunctionAddress("ztk_stand_in_answer", false));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_NO_THROW(linking_->FreeDynamicLibrary());
    // Freeing again with no library held does not throw.
    EXPECT_NO_THROW(linking_->FreeDynamicLibrary());  // nothing held any more
}

TEST_F(DynamicLinkingTest, MissingFunction)
{
    ASSERT_EQ(linking_->LoadDynamicLibrary(ZTK_STAND_IN_LIBRARY), 0);
    // With true, a missing name yields null instead of a throw.
    EXPECT_EQ(linking_->GetFunctionAddress("ztk_not_there", true), nullptr);
    try {
        linking_->GetFunctionAddress("ztk_not_there", false);
        FAIL() << "expected a throw";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Failed to get the function address: ztk_not_there");
    }
}

TEST_F(DynamicLinkingTest, NothingResolvesBeforeALoad)
{
    // Without a library, a name that the process itself exports is still missing.
    EXPECT_EQ(linking_->GetFunctionAddress("malloc", true), nullptr);
}

TEST_F(DynamicLinkingTest, MissingLibraryIsAFrameworkError)
{
    try {
        linking_->LoadDynamicLibrary("libztk_no_such_library.so.9");
        FAIL() << "expected a throw";
    } catch (const ZtkGeneralException& error) {
        // The message names the library, then the dlerror text, and ends with a newline.
        EXPECT_THAT(error.what(), StartsWith("Failed to load the shared library: libztk_no_such_library.so.9, dlerror: "));
        EXPECT_THAT(error.what(), HasSubstr("libztk_no_such_library.so.9"));
        EXPECT_THAT(error.what(), testing::EndsWith("\n"));
    }
    // A failed load leaves no library, so even the symbol that resolved in the first test is now
    // missing.
    EXPECT_EQ(linking_->GetFunctionAddress("ztk_stand_in_answer", true), nullptr);
}

TEST_F(DynamicLinkingTest, LoadStepsAreLoggedAtInfo)
{
    // The value 1 lets Info lines through; the variable is unset and the Logger rebuilt right
    // after capture so later tests see the default again.
    setenv("ZTK_PRINT_LOG", "1", 1);
    Logger::DestroyInstance();
    testing::internal::CaptureStdout();
    linking_->LoadDynamicLibrary(ZTK_STAND_IN_LIBRARY);
    linking_->GetFunctionAddress("ztk_not_there", true);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("ZTK_PRINT_LOG");
    Logger::DestroyInstance();
    EXPECT_THAT(out, HasSubstr(std::string("[Info] ")));
    EXPECT_THAT(out, HasSubstr(std::string(" | dlopen function called, library name: ") + ZTK_STAND_IN_LIBRARY));
    EXPECT_THAT(out, HasSubstr(std::string(" | Dynamic library loaded successfully: ") + ZTK_STAND_IN_LIBRARY));
    EXPECT_THAT(out, HasSubstr(" | dlsym function called, function name: ztk_not_there"));
    EXPECT_THAT(out, HasSubstr(" | Failed to get the function address: ztk_not_there"));
    // Each log line names the source path and function that printed it.
    EXPECT_THAT(out, HasSubstr("load_shared_library/LinuxDynamicLinking_LoadDynamicLibrary():"));
}

}  // namespace
}  // namespace ztk_core
