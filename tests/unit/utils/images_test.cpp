// Which uploads count as pictures, and the address a listing shows for an upload that has a smaller copy.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tmpl/set.h"
#include "utils/images.h"
#include "utils/render.h"

namespace {

// The verdict comes from the leading bytes alone: HasImageSignature is given no file name or
// content type. A container prefix is not enough, since RIFF counts with WEBP but not WAVE, and
// ftyp counts with avif, heic or mif1 but not isom.
TEST(Images, SignaturesOfPictureFormats) {
    struct Case {
        std::string what;
        std::string head;
        bool picture;
    };
    using namespace std::string_literals;
    // The s suffix keeps zero bytes inside the strings; without it the ICO head, which starts with
    // a zero, would arrive empty. Literals are split before ftyp because f is a hex digit and
    // would be read as part of the \x escape.
    const std::vector<Case> cases = {
        {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, true},
        {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, true},
        {"GIF 87a", "GIF87a\x01\0"s, true},
        {"GIF 89a", "GIF89a\x01\0"s, true},
        {"WebP", "RIFF\x24\0\0\0WEBPVP8 "s, true},
        {"AVIF",
         "\0\0\0\x1C"
         "ftypavif"s,
         true},
        {"HEIC",
         "\0\0\0\x18"
         "ftypheic"s,
         true},
        {"HEIF",
         "\0\0\0\x18"
         "ftypmif1"s,
         true},
        {"BMP", "BM\x36\0\0\0"s, true},
        {"TIFF, little-endian", "II*\0\x08\0\0\0"s, true},
        {"TIFF, big-endian", "MM\0*\0\0\0\x08"s, true},
        {"ICO", "\0\0\1\0\1\0"s, true},
        {"text", "Shopping list: milk, eggs", false},
        {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\">", false},
        {"RIFF that is a WAV", "RIFF\x24\0\0\0WAVEfmt "s, false},
        {"an MP4 video",
         "\0\0\0\x18"
         "ftypisom"s,
         false},
        {"a JPEG cut short", "\xFF\xD8", false},
        {"nothing", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::HasImageSignature(c.head), c.picture) << c.what;
    }
}

TEST(Images, ListingsShowTheCopyWhenItExists) {
    std::string dir = (std::filesystem::temp_directory_path() / "utils-images-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in place, so it needs the writable buffer of
    // dir, which then holds the real path.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // The variable is process-wide and must be set before the lookups below; it is unset at the
    // end so that later tests do not see a removed directory.
    ASSERT_EQ(::setenv("UPLOADS_DIR", dir.c_str(), 1), 0);
    std::ofstream(dir + "/7_1.png") << "original";
    std::ofstream(dir + "/7_1.view.jpg") << "copy";
    std::ofstream(dir + "/7_2.jpg") << "no copy";

    // The name is worked out from text alone: the extension is replaced, or the suffix is appended
    // when there is none. No 7_3 file exists here, yet it gets a name.
    EXPECT_EQ(utils::ViewCopyName("7_1.png"), "7_1.view.jpg");
    EXPECT_EQ(utils::ViewCopyName("7_3"), "7_3.view.jpg");
    struct Case {
        std::string url, shown;
    };
    // Only a URL directly under /uploads/ whose copy exists is changed, and its query is kept. 7_2
    // has no copy, a copy's own URL maps to itself, and the subdirectory and absolute URLs stay as
    // they are although 7_1.view.jpg exists.
    const std::vector<Case> cases = {
        {"/uploads/7_1.png?t=123", "/uploads/7_1.view.jpg?t=123"},
        {"/uploads/7_1.png", "/uploads/7_1.view.jpg"},
        {"/uploads/7_2.jpg?t=5", "/uploads/7_2.jpg?t=5"},
        {"/uploads/7_1.view.jpg", "/uploads/7_1.view.jpg"},
        {"/uploads/sub/7_1.png", "/uploads/sub/7_1.png"},
        {"https://example.org/uploads/7_1.png", "https://example.org/uploads/7_1.png"},
        {"", ""},
    };
    tmpl::Set set;
    set.add_funcs(utils::templateFuncs());
    ASSERT_TRUE(set.parse("t", "{{viewCopy .}}"));
    // Each URL goes through the C++ function and through the template function, which must agree.
    for (const Case& c : cases) {
        EXPECT_EQ(utils::ViewCopyURL(c.url), c.shown) << c.url;
        std::string out;
        ASSERT_TRUE(set.execute("t", tmpl::Value(c.url), out)) << c.url;
        EXPECT_EQ(out, c.shown) << c.url;
    }
    tmpl::Set wrong;
    wrong.add_funcs(utils::templateFuncs());
    // The integer argument passes parsing and is rejected only on execution.
    ASSERT_TRUE(wrong.parse("t", "{{viewCopy 1}}"));
    std::string out;
    EXPECT_FALSE(wrong.execute("t", tmpl::Value(), out));

    ASSERT_EQ(::unsetenv("UPLOADS_DIR"), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
