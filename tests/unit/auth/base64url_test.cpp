/*
 * Pins down base64url in both directions: known pairs, round trips over binary data, and texts the
 * decoder has to turn down. Decoding is strict, so a refused text yields no value rather than a
 * partial one.
 */
#include "auth/base64url.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64url, EncodesWithoutPaddingAndDecodesBack) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth::base64url_encode(c.bytes), c.text);
        EXPECT_EQ(auth::base64url_decode(c.text), std::optional<std::string>(c.bytes)) << c.text;
    }
}

TEST(Base64url, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // 37 leaves 1 when divided by 3, so successive lengths end in a full group, one spare byte and
    // two spare bytes in turn.
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        std::string part = all.substr(0, len);
        EXPECT_EQ(auth::base64url_decode(auth::base64url_encode(part)), part);
    }
}

TEST(Base64url, RefusesWhatNoEncodingProduces) {
    // The explicit length 4 keeps the NUL inside the text; a bare literal would end at it.
    const std::string_view cases[] = {
        "Zg==",         "Zg=",    "Zm9v=",  // padding
        "Zm+v",         "Zm/v",             // the standard alphabet
        "Zm 9v",        "Zm9v\n", "Zm\r9v", std::string_view("Zm\0v", 4), "Z",
        "Zm9vY",  // a lone six-bit character
        "Zm9v\xc3\xa9",
    };
    for (auto text : cases) {
        EXPECT_FALSE(auth::base64url_decode(text).has_value()) << text;
    }
}

}  // namespace
