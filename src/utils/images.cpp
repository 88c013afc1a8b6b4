/*
 * Recognises image files by their leading bytes and makes JPEG copies of stored JPEG and PNG
 * pictures, at most kViewWidth wide, for pages to show. MakeViewCopy decodes to packed RGB,
 * shrinks, turns the picture upright and encodes it, and only then creates the file. ViewCopyURL
 * later finds that file by name: both use ViewCopyName, and the directory given to MakeViewCopy
 * must be the one UploadsDir returns, or the copy is not found. Nothing is remembered between
 * calls; the disk is asked each time, and an image without a copy keeps its own URL.
 */
#include "utils/images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "base/file.h"
#include "base/file_store.h"
#include "config/env.h"

namespace utils {
namespace {

constexpr std::string_view kDefaultUploadsDir = "uploads";
constexpr std::string_view kUploadsPrefix = "/uploads/";
// Besides naming the copies, this ending tells ViewCopyURL that a name is a copy already.
constexpr std::string_view kCopySuffix = ".view.jpg";
// An image narrower than a copy and at most this large is shown as it is.
constexpr std::size_t kSmallFileBytes = 1 << 20;
// Decoded pixels held at once: three bytes each.
constexpr std::int64_t kMaxPixels = 24'000'000;
// The most pixels a JPEG may have to be decoded at all: a progressive one holds all its coefficients in
// memory, about six bytes a pixel, whatever the scale it is decoded at.
constexpr std::int64_t kMaxJpegPixels = 64'000'000;
constexpr int kCopyQuality = 82;

// Tests for the prefix at offset `at`. The length is compared first, so text that is too short
// gives false and compare is never given a position past the end.
bool startsWith(std::string_view text, std::string_view prefix, std::size_t at = 0) {
    return text.size() >= at + prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// Rows run from the top without padding, so pixel (x, y) starts at byte (y * width + x) * 3. The
// decoders and the encoder pass a pitch or stride of 0, which relies on this packing.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

// Averages each box of source pixels into one: every source pixel is read once.
Pixels shrink(const Pixels& src, int width, int height) {
    Pixels out{width, height, std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        // The end of one box is computed by the same formula as the start of the next, so boxes
        // meet without gaps. Shrinking 5 rows to 2 gives rows 0 to 1 and rows 2 to 4. The product
        // is taken in 64 bits before dividing.
        const int y0 = static_cast<int>(static_cast<std::int64_t>(y) * src.height / height);
        // Keeps at least one row in the box, so that count below cannot be zero even if the target
        // is taller than the source.
        const int y1 =
            std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(y + 1) * src.height / height));
        for (int x = 0; x < width; ++x) {
            const int x0 = static_cast<int>(static_cast<std::int64_t>(x) * src.width / width);
            const int x1 =
                std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(x + 1) * src.width / width));
            std::array<std::uint64_t, 3> sum{};
            for (int sy = y0; sy < y1; ++sy) {
                const unsigned char* row = &src.rgb[(static_cast<std::size_t>(sy) * src.width + x0) * 3];
                for (int sx = x0; sx < x1; ++sx, row += 3) {
                    sum[0] += row[0];
                    sum[1] += row[1];
                    sum[2] += row[2];
                }
            }
            const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
            unsigned char* dst = &out.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                // Adding half the count rounds to the nearest value instead of down: a sum of 5
                // over 2 pixels gives (5 + 1) / 2 = 3.
                dst[c] = static_cast<unsigned char>((sum[c] + count / 2) / count);
            }
        }
    }
    return out;
}

// EXIF orientations 5 to 8 turn the picture a quarter.
bool swapsSides(int orientation) {
    return orientation >= 5 && orientation <= 8;
}

// Turns the pixels upright as EXIF orientation 2 to 8 says.
Pixels orient(const Pixels& src, int orientation) {
    // Orientation 1 and values outside the EXIF range leave the picture as stored, so whatever
    // number the tag holds can be passed in.
    if (orientation < 2 || orientation > 8) {
        return src;
    }
    const int w = src.width;
    const int h = src.height;
    Pixels out{swapsSides(orientation) ? h : w, swapsSides(orientation) ? w : h, {}};
    out.rgb.resize(src.rgb.size());
    for (int dy = 0; dy < out.height; ++dy) {
        for (int dx = 0; dx < out.width; ++dx) {
            std::pair<int, int> from;
            // Works backwards from each target pixel to the source pixel it shows, so every target
            // pixel gets filled. For orientation 6 and a source 4 wide and 3 high, the target is 3
            // by 4 and its top left pixel comes from (0, 2), the source's bottom left: a quarter
            // turn clockwise.
            switch (orientation) {
                case 2:
                    from = {w - 1 - dx, dy};
                    break;
                case 3:
                    from = {w - 1 - dx, h - 1 - dy};
                    break;
                case 4:
                    from = {dx, h - 1 - dy};
                    break;
                case 5:
                    from = {dy, dx};
                    break;
                case 6:
                    from = {dy, h - 1 - dx};
                    break;
                case 7:
                    from = {w - 1 - dy, h - 1 - dx};
                    break;
                default:
                    from = {w - 1 - dy, dx};
                    break;
            }
            std::memcpy(&out.rgb[(static_cast<std::size_t>(dy) * out.width + dx) * 3],
                        &src.rgb[(static_cast<std::size_t>(from.second) * w + from.first) * 3], 3);
        }
    }
    return out;
}

// Reads `size` bytes as one number, most significant first; for little-endian data the index runs
// backwards. The bytes 12 01 give 0x0112 in little-endian order and 0x1201 in big-endian. There is
// no bounds check here, so callers must make sure that at + size lies within the bytes.
unsigned readUnsigned(std::string_view bytes, std::size_t at, int size, bool bigEndian) {
    unsigned value = 0;
    for (int i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : size - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

// The orientation tag of a JPEG's EXIF block, 1 (upright) when there is none.
int exifOrientation(std::string_view jpeg) {
    // Skips the two-byte start marker. Each segment after it is FF, a marker byte and a two-byte
    // big-endian length.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length = readUnsigned(jpeg, at + 2, 2, true);
        // Marker DA starts the compressed picture data, where the segment walk no longer applies.
        // A length counts its own two bytes, so less than 2 is malformed and would make the substr
        // length below wrap around.
        if (marker == 0xDA || length < 2 || at + 2 + length > jpeg.size()) {
            break;
        }
        const std::string_view segment = jpeg.substr(at + 4, length - 2);
        // The explicit length of 6 keeps the two zero bytes in the comparison. At least 14 bytes
        // leave 8 for the TIFF header, which the reads of the byte order and of the directory
        // offset need.
        if (marker == 0xE1 && startsWith(segment, std::string_view("Exif\0\0", 6)) && segment.size() >= 14) {
            const std::string_view tiff = segment.substr(6);
            const bool big = startsWith(tiff, "MM");
            // Offsets in the block count from the TIFF header, not from the start of the file,
            // which is why `tiff` is cut out first.
            const std::size_t ifd = readUnsigned(tiff, 4, 4, big);
            if (ifd + 2 > tiff.size()) {
                return 1;
            }
            const unsigned entries = readUnsigned(tiff, ifd, 2, big);
            // A directory entry takes 12 bytes after the two-byte entry count. The second
            // condition stops at the last entry that fits whole, whatever count the file claims.
            for (unsigned i = 0; i < entries && ifd + 2 + (i + 1) * 12 <= tiff.size(); ++i) {
                const std::size_t entry = ifd + 2 + i * 12;
                if (readUnsigned(tiff, entry, 2, big) == 0x0112) {
                    // The value sits 8 bytes into the entry, after tag, type and count. A two-byte
                    // value fills the first half of its four-byte field in either byte order, so
                    // two bytes are read.
                    return static_cast<int>(readUnsigned(tiff, entry + 8, 2, big));
                }
            }
            return 1;
        }
        // The length leaves out the two marker bytes, hence the extra 2.
        at += 2 + length;
    }
    return 1;
}

// Lets unique_ptr release the codec handle on each return path, including the early failures.
struct TjHandle {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Tj = std::unique_ptr<void, TjHandle>;

// Decodes a JPEG at the smallest of the decoder's own scales that is still at least `scale` of its size.
base::Result<Pixels, std::string> decodeJpeg(std::string_view file, double scale) {
    const Tj handle(tjInitDecompress());
    if (!handle) {
        return base::Fail(std::string(tjGetErrorStr()));
    }
    auto* data = reinterpret_cast<const unsigned char*>(file.data());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data, file.size(), &width, &height, &subsampling, &colorspace) !=
        0) {
        return base::Fail(std::string(tjGetErrorStr2(handle.get())));
    }
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    // Starting from full size means that factors above 1 are never taken. With a scale of 0.4, 3/8
    // is too small at 0.375, while 1/2 is enough and replaces 1/1.
    tjscalingfactor chosen{1, 1};
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor f = factors[i];
        const bool enough = static_cast<double>(f.num) / f.denom >= scale;
        // Compares the two fractions by cross-multiplying, which stays in whole numbers.
        if (enough && f.num * chosen.denom < chosen.num * f.denom) {
            chosen = f;
        }
    }
    // Uses the stored size from the header, whereas the next limit uses the size after scaling. A
    // picture of 8000 by 6000 has 48 million pixels and passes here; at full scale it is then
    // refused, at 1/2 it needs 12 million and is decoded. Both tests come before the pixel buffer
    // is allocated.
    if (static_cast<std::int64_t>(width) * height > kMaxJpegPixels) {
        return base::Fail(std::string("too many pixels"));
    }
    Pixels pixels{TJSCALED(width, chosen), TJSCALED(height, chosen), {}};
    if (static_cast<std::int64_t>(pixels.width) * pixels.height > kMaxPixels) {
        return base::Fail(std::string("too many pixels"));
    }
    pixels.rgb.resize(static_cast<std::size_t>(pixels.width) * pixels.height * 3);
    if (tjDecompress2(handle.get(), data, file.size(), pixels.rgb.data(), pixels.width, 0, pixels.height,
                      TJPF_RGB, 0) != 0) {
        return base::Fail(std::string(tjGetErrorStr2(handle.get())));
    }
    return pixels;
}

base::Result<Pixels, std::string> decodePng(std::string_view file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
        return base::Fail(std::string(image.message));
    }
    // PNG is decoded at full size, so the limit applies to the stored dimensions. The check needs
    // just the header and runs before the buffer is sized.
    if (static_cast<std::int64_t>(image.width) * image.height > kMaxPixels) {
        png_image_free(&image);
        return base::Fail(std::string("too many pixels"));
    }
    image.format = PNG_FORMAT_RGB;
    Pixels pixels{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    pixels.rgb.resize(PNG_IMAGE_SIZE(image));
    // The RGB format has no alpha channel, so transparent parts are blended onto this white
    // background.
    const png_color white{255, 255, 255};
    if (png_image_finish_read(&image, &white, pixels.rgb.data(), 0, nullptr) == 0) {
        std::string message = image.message;
        png_image_free(&image);
        return base::Fail(std::move(message));
    }
    return pixels;
}

base::Result<std::string, std::string> encodeJpeg(const Pixels& pixels) {
    const Tj handle(tjInitCompress());
    if (!handle) {
        return base::Fail(std::string(tjGetErrorStr()));
    }
    // A null pointer and a size of 0 make the library allocate the output itself; it must go back
    // through tjFree, after the bytes are copied into the string.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(handle.get(), pixels.rgb.data(), pixels.width, 0, pixels.height, TJPF_RGB, &out, &size,
                    TJSAMP_420, kCopyQuality, 0) != 0) {
        tjFree(out);
        return base::Fail(std::string(tjGetErrorStr2(handle.get())));
    }
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    return jpeg;
}

// The size of the copy for a picture `width` pixels wide as shown: at most kViewWidth wide, in proportion.
std::pair<int, int> copySize(int width, int height) {
    if (width <= kViewWidth) {
        return {width, height};
    }
    // A very wide, flat picture would otherwise round down to a height of 0, which cannot be
    // encoded.
    return {kViewWidth,
            std::max(1, static_cast<int>(static_cast<std::int64_t>(height) * kViewWidth / width))};
}

}  // namespace

// Needs up to 12 leading bytes; a shorter head simply fails the longer tests. It accepts more
// formats than MakeViewCopy can decode, so a true result does not mean that a copy can be made.
bool HasImageSignature(std::string_view head) {
    static constexpr std::array<std::string_view, 4> kIsoBrands = {"avif", "avis", "heic", "heix"};
    static constexpr std::array<std::string_view, 4> kMoreIsoBrands = {"mif1", "msf1", "hevc", "heim"};
    // Signatures containing zero bytes are given with their length, since a plain literal would
    // end at the first zero.
    if (startsWith(head, "\xFF\xD8\xFF") || startsWith(head, "\x89PNG\r\n\x1A\n") ||
        startsWith(head, "GIF87a") || startsWith(head, "GIF89a") || startsWith(head, "BM") ||
        startsWith(head, std::string_view("II*\0", 4)) || startsWith(head, std::string_view("MM\0*", 4)) ||
        startsWith(head, std::string_view("\0\0\1\0", 4))) {
        return true;
    }
    // Bytes 4 to 7 hold the RIFF size and differ from file to file, so they are skipped.
    if (startsWith(head, "RIFF") && startsWith(head, "WEBP", 8)) {
        return true;
    }
    // In this container the box size comes first, "ftyp" at byte 4 and the main brand at byte 8.
    // The list of compatible brands that follows is not looked at.
    if (startsWith(head, "ftyp", 4)) {
        for (const auto& brands : {kIsoBrands, kMoreIsoBrands}) {
            for (std::string_view brand : brands) {
                if (startsWith(head, brand, 8)) {
                    return true;
                }
            }
        }
    }
    return false;
}

std::string UploadsDir() {
    std::string dir = config::Get("UPLOADS_DIR");
    return dir.empty() ? std::string(kDefaultUploadsDir) : dir;
}

// Replaces what follows the last dot: "photo.png" becomes "photo.view.jpg". Without a dot, rfind
// gives npos, substr keeps the whole name and the ending is appended.
std::string ViewCopyName(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return std::string(name.substr(0, dot)) + std::string(kCopySuffix);
}

// Returns true when a copy was written, false when the picture is small enough to be shown as it
// is, and an error when it cannot be read, decoded or stored.
base::Result<bool, std::string> MakeViewCopy(const std::string& dir, std::string_view name) {
    const base::FileStore store(dir, 0755, 0666);
    auto file = base::read_file(store.PathOf(name));
    if (!file) {
        return base::Fail(std::move(file.error()));
    }
    const std::string_view bytes = *file;
    Pixels decoded;
    int orientation = 1;
    // The stored picture's size: the copy's is figured from it, not from a scaled decode that rounded.
    int width = 0;
    int height = 0;
    if (startsWith(bytes, "\xFF\xD8\xFF")) {
        orientation = exifOrientation(bytes);
        {
            // The block destroys this handle before decodeJpeg opens its own.
            const Tj handle(tjInitDecompress());
            int subsampling = 0;
            int colorspace = 0;
            if (!handle ||
                tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), &width, &height, &subsampling, &colorspace) != 0) {
                return base::Fail(std::string("not a JPEG that can be read"));
            }
        }
        // The limit concerns the width as displayed; for a picture lying on its side that is the
        // stored height.
        const int shownWidth = swapsSides(orientation) ? height : width;
        // Both conditions must hold: a narrow picture with a large file still gets a copy, at its
        // own dimensions but compressed anew.
        if (shownWidth <= kViewWidth && bytes.size() <= kSmallFileBytes) {
            return false;
        }
        auto jpeg = decodeJpeg(bytes, std::min(1.0, static_cast<double>(kViewWidth) / shownWidth));
        if (!jpeg) {
            return base::Fail(std::move(jpeg.error()));
        }
        decoded = std::move(*jpeg);
    } else if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) {
        auto png = decodePng(bytes);
        if (!png) {
            return base::Fail(std::move(png.error()));
        }
        decoded = std::move(*png);
        width = decoded.width;
        height = decoded.height;
        if (decoded.width <= kViewWidth && bytes.size() <= kSmallFileBytes) {
            return false;
        }
    } else {
        return base::Fail(std::string("no decoder for this format"));
    }

    const bool swap = swapsSides(orientation);
    const auto [shownWidth, shownHeight] = copySize(swap ? height : width, swap ? width : height);
    // Shrinking comes before turning, so the displayed size is swapped back to the stored sides.
    // If kViewWidth were 1000, a 4000 by 3000 photo with orientation 6 would be shown 3000 wide:
    // the copy is 1000 by 1333, and the pixels are shrunk to 1333 by 1000 before orient turns
    // them.
    const int copyWidth = swap ? shownHeight : shownWidth;
    const int copyHeight = swap ? shownWidth : shownHeight;
    // When the decoder already delivered the wanted size, the pixels are moved on without another
    // pass.
    const Pixels shrunk = copyWidth == decoded.width && copyHeight == decoded.height
                              ? std::move(decoded)
                              : shrink(decoded, copyWidth, copyHeight);
    auto encoded = encodeJpeg(orient(shrunk, orientation));
    if (!encoded) {
        return base::Fail(std::move(encoded.error()));
    }
    // Creating the file comes after encoding, so a picture that fails to decode or encode never
    // reaches this step.
    auto created = store.Create(ViewCopyName(name));
    if (!created) {
        return base::Fail(std::move(created.error().message));
    }
    const std::string& jpeg = *encoded;
    auto written =
        base::FileStore::Write(std::move(*created), [&](int fd) -> base::Result<void, std::string> {
            std::size_t done = 0;
            // write may take fewer bytes than asked for, so the loop continues from where it
            // stopped, and a call interrupted by a signal is repeated.
            while (done < jpeg.size()) {
                const ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return base::Fail(std::string(std::strerror(errno)));
                }
                done += static_cast<std::size_t>(n);
            }
            return {};
        });
    if (!written) {
        return base::Fail(std::move(written.error().message));
    }
    return true;
}

// Gives the copy's URL with the query kept, so "/uploads/a.png?v=2" becomes
// "/uploads/a.view.jpg?v=2" once that copy exists. In all other cases the URL comes back
// unchanged.
std::string ViewCopyURL(std::string_view imageURL) {
    if (!startsWith(imageURL, kUploadsPrefix)) {
        return std::string(imageURL);
    }
    const std::size_t query = imageURL.find('?');
    // Without a query, find gives npos and the length is still huge after the subtraction, so
    // substr runs to the end.
    const std::string_view name = imageURL.substr(kUploadsPrefix.size(), query - kUploadsPrefix.size());
    // A slash would lead out of the flat upload directory, and a name that is a copy already must
    // not be given a second ending.
    if (name.empty() || name.find('/') != std::string_view::npos || name.ends_with(kCopySuffix)) {
        return std::string(imageURL);
    }
    const std::string copy = ViewCopyName(name);
    struct stat info {};
    // Costs a file system lookup per call, but a copy made or removed meanwhile is noticed at
    // once. A directory of that name does not count.
    if (::stat(base::FileStore(UploadsDir(), 0755, 0666).PathOf(copy).c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::string(imageURL);
    }
    std::string url = std::string(kUploadsPrefix) + copy;
    if (query != std::string_view::npos) {
        url += imageURL.substr(query);
    }
    return url;
}

}  // namespace utils
