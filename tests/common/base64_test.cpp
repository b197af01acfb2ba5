// Base64 as OpenSSH's text files hold it.
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace vyn {
namespace {

// Checks that encoding and decoding undo each other over one table, and that decoding refuses
// malformed text.
TEST(Base64Test, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Base64Test, RefusesWhatIsNotPaddedBase64) {
    // Zh== differs from Zg== in a leftover bit: h is 33, 100001, and only its top two bits belong
    // to the byte. Zm9= leaves 01 over likewise.
    for (const char* text : {"Zg", "Zm9", "Zg=", "Z===", "====", "Zm9v!A==", "Zm 9v", "Zh==", "Zm9=", "Zg==Zg=="}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_decode(text));
    }
}

}  // namespace
}  // namespace vyn
