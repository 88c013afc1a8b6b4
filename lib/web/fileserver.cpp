/*
 * Answers requests with regular files from below one directory. The handler from FileServer holds
 * the root and passes each request to serve_file, which cleans the path, opens it through
 * open_beneath and from then on works on the descriptor alone. It answers 304 when the client's
 * copy is current; otherwise it sets the type and sends the content. StripPrefix wraps another
 * handler, so that a file tree can be mounted under a URL prefix.
 */
#include "web/fileserver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/ascii.h"
#include "base/fd.h"
#include "web/cookie.h"
#include "web/replies.h"
#include "web/url.h"

namespace web {

namespace {

// Files up to this size are read into the answer; larger ones are streamed from the file.
constexpr std::uint64_t kReadLimit = 256 << 10;

struct TypeEntry {
    std::string_view ext;
    std::string_view type;
};

// Extensions are written in lower case with their dot, because content_type_for lowers the name's
// extension before comparing. The lookup scans the whole table, so the order is free, but the
// array size has to grow with a new entry.
constexpr std::array<TypeEntry, 32> kTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

// Last-Modified of the file served last on this thread, formatted once.
const std::string& modified_text(std::int64_t mtime) {
    // Being per thread, the cache needs no lock. The returned reference is overwritten by the next
    // call with another time on the same thread, so use it at once. The initial -1 matches no real
    // request, as serve_file passes only times above 0.
    thread_local std::int64_t cached = -1;
    thread_local std::string text;
    if (mtime != cached) {
        cached = mtime;
        text = http_date(mtime);
    }
    return text;
}

// Opens rel (a cleaned path) below the directory root so that no path and no symlink leads out of it; links
// that stay inside are followed. -1 with errno set on failure (EXDEV or ELOOP for a way out).
int open_beneath(const std::string& root, const std::string& rel) {
    // O_PATH is enough here: the directory serves only as the starting point of the lookup and is
    // never read.
    const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    // RESOLVE_BENEATH refuses absolute paths, so the leading slashes go: "/css/a.css" is opened as
    // "css/a.css", and "/" becomes "." below.
    const char* name = rel.c_str();
    while (*name == '/') {
        ++name;
    }
    struct open_how how {};
    // Without O_NONBLOCK, opening a FIFO would hang the thread until a writer came; this way it
    // opens and serve_file turns it away as not a regular file.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, *name == '\0' ? "." : name, &how, sizeof how);
    // close may change errno, and serve_file chooses between 403 and 404 by it.
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return static_cast<int>(fd);
}

void serve_file(ResponseWriter& w, Request& r, const std::string& root) {
    std::string rooted;
    rooted.reserve(r.path.size() + 1);
    if (r.path.empty() || r.path.front() != '/') {
        rooted.push_back('/');
    }
    rooted.append(r.path);
    std::string rel = clean_path(rooted);
    // open_beneath passes a C string, which ends at the first NUL: "a.txt", NUL, ".png" would open
    // a.txt but be typed as an image.
    if (rel.find('\0') != std::string::npos) {
        NotFound(w, r);
        return;
    }
    base::Fd fd(open_beneath(root, rel));
    if (!fd) {
        if (errno == EACCES || errno == EPERM) {
            Error(w, "403 Forbidden", 403);
        } else {
            NotFound(w, r);
        }
        return;
    }
    struct stat st {};
    // Checking the open descriptor rather than the path means that the file examined is the file
    // sent. A directory opens without error and is refused here.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        NotFound(w, r);
        return;
    }
    Headers& h = w.header();
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (mtime > 0) {
        h.set("Last-Modified", modified_text(mtime));
        // If-None-Match takes precedence over If-Modified-Since in HTTP, so its presence turns the
        // date check off.
        if ((r.method == "GET" || r.method == "HEAD") && !r.headers.has("If-None-Match")) {
            std::string_view since = r.headers.get("If-Modified-Since");
            if (!since.empty()) {
                // Both sides are whole seconds: a file changed at 100.7 has mtime 100, so a client
                // that sends back the date for 100 gets its 304. An unparsable date is ignored and
                // the file is sent.
                if (auto t = parse_http_date(since); t && mtime <= *t) {
                    w.write_header(304);
                    return;
                }
            }
        }
    }
    // A type already set on the answer wins over the one derived from the name.
    if (!h.has("Content-Type")) {
        h.set("Content-Type", content_type_for(rel));
    }
    // The type comes from the name alone: a browser must not read an uploaded ".png" that holds HTML as a
    // page.
    h.set("X-Content-Type-Options", "nosniff");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // HEAD takes this branch at any size, so no content is read here for it. A GET for exactly
    // 262144 bytes is still read into the answer. The descriptor's ownership moves to the writer.
    if (r.method == "HEAD" || size > kReadLimit) {
        w.send_file(std::move(fd), size);
        return;
    }
    if (auto read = w.write_from(fd.get(), size); !read) {
        Error(w, "500 Internal Server Error", 500);
    }
}

}  // namespace

std::string_view content_type_for(std::string_view filename) {
    std::size_t slash = filename.rfind('/');
    // Only the last path component counts: "v1.2/README" has no extension, although its directory
    // contains a dot.
    std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    const std::string ext = base::lower(name.substr(dot));
    for (const auto& entry : kTypes) {
        if (entry.ext == ext) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

Handler StripPrefix(std::string prefix, Handler handler) {
    if (prefix.empty()) {
        return handler;
    }
    return [prefix = std::move(prefix), handler = std::move(handler)](ResponseWriter& w, Request& r) {
        // The prefix is matched as plain text, and a path shorter than it does not match. When an
        // escaped path is present it must start with the same characters, or the two forms could
        // not be cut alike.
        const bool path_has = r.path.compare(0, prefix.size(), prefix) == 0;
        const bool raw_has = r.raw_path.compare(0, prefix.size(), prefix) == 0;
        if (!path_has || (!r.raw_path.empty() && !raw_has)) {
            NotFound(w, r);
            return;
        }
        Request copy = r;
        // With the prefix "/static/", "/static/a.css" becomes "a.css"; serve_file puts the missing
        // leading slash back.
        copy.path.erase(0, prefix.size());
        if (raw_has) {
            copy.raw_path.erase(0, prefix.size());
        }
        handler(w, copy);
    };
}

Handler FileServer(std::string root) {
    // "/srv/www//" becomes "/srv/www", while "/" keeps its only slash. An empty root means the
    // working directory.
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    if (root.empty()) {
        root.push_back('.');
    }
    return [root = std::move(root)](ResponseWriter& w, Request& r) { serve_file(w, r, root); };
}

}  // namespace web
