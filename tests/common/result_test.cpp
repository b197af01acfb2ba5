// The result type: a value or an error.
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn {
namespace {

TEST(Result, HoldsValueOrError) {
    Result<int, std::string> good = 5;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    Result<int, std::string> bad = Err(std::string("boom"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "boom");
    Result<std::string, std::string> same = Ok(std::string("id"));
    EXPECT_EQ(same.value(), "id");
    Result<void, std::string> v = ok();
    EXPECT_TRUE(v.ok());
}

}  // namespace
}  // namespace vyn
