/*
 * Renders the HTML pages: a layout file and a page file are parsed into one template set, executed
 * into a string and sent only when that succeeds. Render builds both paths with JoinPath and asks
 * a process-wide cache for the compiled pair, which is parsed again only when a file's identity
 * has changed. Compiled pairs are shared between threads as const objects, the cache's mutex
 * guarding the map alone and an atomic holding the one value that changes. The template functions,
 * pageRange among them, check their own arguments and return errors as values.
 */
#include "utils/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/file.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "log/logger.h"
#include "tmpl/set.h"
#include "utils/assets.h"
#include "utils/images.h"
#include "web/replies.h"
#include "web/url.h"

namespace utils {
namespace {

// The two integers a call takes, or the error that says what it was given
// instead.
base::Result<std::array<std::int64_t, 2>, std::string> IntArgs(std::string_view name,
                                                               std::span<const tmpl::Value> args) {
    // Exactly two arguments are required, since the fixed-size result below is filled by index.
    // The function's name is passed in just for this message.
    if (args.size() != 2) {
        return base::Fail(fmt::format("wrong number of args for {}: want 2 got {}", name, args.size()));
    }
    std::array<std::int64_t, 2> ints{};
    for (std::size_t i = 0; i < 2; ++i) {
        const tmpl::Value* arg = &args[i];
        // An integer parameter takes a present optional's value, as a typed
        // parameter takes a pointer's target.
        if (arg->kind() == tmpl::Value::Kind::Optional) {
            // One level is unwrapped here: an empty optional is an error, and whatever a present
            // one holds must still pass the Int check below.
            arg = arg->optional_value();
            if (arg == nullptr) {
                return base::Fail(std::string("dereference of nil pointer of type *int"));
            }
        }
        if (arg->kind() != tmpl::Value::Kind::Int) {
            return base::Fail(
                fmt::format("wrong type for value; expected int; got {}", tmpl::type_name(*arg)));
        }
        ints[i] = arg->as_int();
    }
    return ints;
}

// Integer arithmetic that wraps around on overflow instead of being undefined.
template <typename Op>
std::int64_t Wrap(std::int64_t a, std::int64_t b, Op op) {
    // Unsigned arithmetic is modular, so the largest int64 plus 1 comes out as the smallest int64,
    // and the cast back keeps the same bits.
    return static_cast<std::int64_t>(op(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)));
}

// Builds the table once for templateFuncs. Every lambda is captureless and checks the number and
// kinds of its arguments before using them, because a template can pass anything.
tmpl::FuncMap MakeFuncs() {
    tmpl::FuncMap funcs;
    funcs["add"] = [](std::span<const tmpl::Value> args) -> tmpl::CallResult {
        auto ints = IntArgs("add", args);
        if (!ints) {
            return base::Fail(std::move(ints.error()));
        }
        return tmpl::Value(Wrap((*ints)[0], (*ints)[1], std::plus<>()));
    };
    funcs["sub"] = [](std::span<const tmpl::Value> args) -> tmpl::CallResult {
        auto ints = IntArgs("sub", args);
        if (!ints) {
            return base::Fail(std::move(ints.error()));
        }
        return tmpl::Value(Wrap((*ints)[0], (*ints)[1], std::minus<>()));
    };
    funcs["eq"] = [](std::span<const tmpl::Value> args) -> tmpl::CallResult {
        if (args.size() != 2) {
            return base::Fail(fmt::format("wrong number of args for eq: want 2 got {}", args.size()));
        }
        // Two nils are equal by this test, before tmpl::equal is asked; a nil beside anything else
        // is left to tmpl::equal, whose failure becomes the error below.
        if (args[0].is_nil() && args[1].is_nil()) {
            return tmpl::Value(true);
        }
        auto same = tmpl::equal(args[0], args[1]);
        if (!same) {
            return base::Fail(
                fmt::format("error calling eq: comparing uncomparable type {}", tmpl::type_name(args[0])));
        }
        return tmpl::Value(*same);
    };
    funcs["pageRange"] = [](std::span<const tmpl::Value> args) -> tmpl::CallResult {
        auto ints = IntArgs("pageRange", args);
        if (!ints) {
            return base::Fail(std::move(ints.error()));
        }
        return tmpl::Value(pageRange((*ints)[0], (*ints)[1]));
    };
    funcs["asset"] = [](std::span<const tmpl::Value> args) -> tmpl::CallResult {
        // Unlike the integer functions, this takes no optional: the kind must be String itself,
        // which as_string relies on.
        if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::String) {
            return base::Fail(std::string("asset takes one string, a path under static/"));
        }
        return tmpl::Value(AssetURL(args[0].as_string()));
    };
    funcs["viewCopy"] = [](std::span<const tmpl::Value> args) -> tmpl::CallResult {
        if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::String) {
            return base::Fail(std::string("viewCopy takes one string, an uploaded image's address"));
        }
        return tmpl::Value(ViewCopyURL(args[0].as_string()));
    };
    return funcs;
}

// What a template file was when it was parsed: a change of any of these means
// it must be read again.
struct FileId {
    // Device and inode catch a file replaced by another under the same path; size and modification
    // time catch one edited in place.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
};

// Seconds and nanoseconds are folded into one number: 2 s and 5 ns give 2000000005. The cast comes
// before the multiplication so that it is done in 64 bits.
FileId IdOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string OpenError(const std::string& path, int err) {
    return fmt::format("open {}: {}", path, base::errno_text(err));
}

// Any stat failure is answered as nullopt without its reason; Cache::Get then goes on to Compile,
// where opening the file yields the message.
std::optional<FileId> StatFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return IdOf(st);
}

// A whole template file, with the identity of exactly the bytes read.
struct FileText {
    std::string text;
    FileId id;
};

base::Result<FileText, std::string> ReadFile(const std::string& path) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The identity is taken from the open descriptor, not the path, so it belongs to the file
    // being read even if the path is replaced meanwhile. It is also taken before the read: a write
    // during the read leaves an older identity, and the next lookup sees a difference. A failed
    // open skips fstat, so errno is still the one open set.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return base::Fail(OpenError(path, errno));
    }
    auto read = base::read_all(fd.get());
    if (!read) {
        return base::Fail(fmt::format("read {}: {}", path, base::errno_text(read.error())));
    }
    return FileText{std::move(*read), IdOf(st)};
}

// Gives the name a file's template is parsed under: "a/b/layout.html" gives "layout.html", and a
// path without a slash is kept whole.
std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A parsed layout + page pair, escaped or with the error that escaping gave.
struct Compiled {
    FileId layout;
    FileId page;
    std::shared_ptr<const tmpl::Set> set;
    // Kept beside the set rather than failing the compilation, so the failure is cached too and
    // repeated to each request until a file changes.
    std::optional<std::string> prepare_error;
    // The size of the last page rendered from these files: the next one is
    // written into a buffer that size instead of growing one by copies.
    mutable std::atomic<std::size_t> last_size{0};
};

// The compiled pair, or the error that reading or parsing either file gave.
using Outcome = base::Result<std::shared_ptr<const Compiled>, std::string>;

// Reads both files before parsing either, the layout first each time, so when both are broken the
// layout's error is the one returned. The identities stored are those ReadFile took, not the ones
// Cache::Get compared earlier.
Outcome Compile(const std::string& layout_path, const std::string& page_path) {
    auto layout = ReadFile(layout_path);
    if (!layout) {
        return base::Fail(std::move(layout.error()));
    }
    auto page = ReadFile(page_path);
    if (!page) {
        return base::Fail(std::move(page.error()));
    }
    auto set = std::make_shared<tmpl::Set>();
    set->add_funcs(templateFuncs());
    if (auto parsed = set->parse(BaseName(layout_path), layout->text); !parsed) {
        return base::Fail(std::move(parsed.error().message));
    }
    if (auto parsed = set->parse(BaseName(page_path), page->text); !parsed) {
        return base::Fail(std::move(parsed.error().message));
    }
    auto compiled = std::make_shared<Compiled>();
    compiled->layout = layout->id;
    compiled->page = page->id;
    if (auto prepared = set->prepare("layout"); !prepared) {
        compiled->prepare_error = std::move(prepared.error().message);
    }
    compiled->set = std::move(set);
    return std::shared_ptr<const Compiled>(std::move(compiled));
}

// Parsed sets by layout and page path. Every lookup compares both files'
// identities, so an edited file is parsed again at the next request and a
// removed one answers its open error.
class Cache {
  public:
    Outcome Get(const std::string& layout_path, const std::string& page_path) {
        // A NUL cannot occur in a path the system opens, so it separates the two unambiguously:
        // "a" with "bc" and "ab" with "c" get different keys.
        const std::string key = layout_path + '\0' + page_path;
        auto layout_id = StatFile(layout_path);
        auto page_id = StatFile(page_path);
        if (layout_id && page_id) {
            // The lock covers the lookup only; stat calls, reading and parsing run outside it, so
            // a slow compilation does not hold up requests for other pages.
            std::lock_guard lock(mu_);
            auto it = entries_.find(key);
            if (it != entries_.end() && it->second->layout == *layout_id && it->second->page == *page_id) {
                return it->second;
            }
        }
        // Two threads that miss together may both compile the same pair. The later store replaces
        // the earlier, and each caller keeps its own result alive through the shared pointer.
        Outcome fresh = Compile(layout_path, page_path);
        std::lock_guard lock(mu_);
        if (fresh) {
            entries_[key] = *fresh;
        } else {
            // Errors from reading or parsing are not remembered, and the outdated entry is
            // dropped, so the next request tries again.
            entries_.erase(key);
        }
        return fresh;
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const Compiled>> entries_;
};

// Constructed at the first call, which the language makes thread-safe for a local static, and
// shared by every Render.
Cache& TemplateCache() {
    static Cache cache;
    return cache;
}

}  // namespace

const tmpl::FuncMap& templateFuncs() {
    static const tmpl::FuncMap funcs = MakeFuncs();
    return funcs;
}

// Starts from three pages either side and then shifts to fit. Page 5 of 10 gives 2 to 8; page 9
// gives 6 to 12, moved back by 2 to 4 to 10. Page 2 of 4 first becomes 1 to 7, then -2 to 4, and
// the second lower check makes it 1 to 4. With no pages the end falls below the start and the list
// is empty.
std::vector<std::int64_t> pageRange(std::int64_t currentPage, std::int64_t totalPages) {
    std::int64_t start = Wrap(currentPage, 3, std::minus<>());
    std::int64_t end = Wrap(currentPage, 3, std::plus<>());
    if (start <= 0) {
        start = 1;
        end = 7;
    }
    if (end > totalPages) {
        start = Wrap(start, Wrap(end, totalPages, std::minus<>()), std::minus<>());
        end = totalPages;
    }
    if (start <= 0) {
        start = 1;
    }
    std::vector<std::int64_t> pages;
    if (end < start) {
        return pages;
    }
    // Counted rather than compared, so a window ending at the largest integer
    // still ends.
    const std::uint64_t count = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start) + 1;
    for (std::uint64_t i = 0; i < count && i < 7; ++i) {
        pages.push_back(Wrap(start, static_cast<std::int64_t>(i), std::plus<>()));
    }
    return pages;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) {
        return "";
    }
    // An empty part would otherwise add a slash, turning a bare "layout.html" into "/layout.html",
    // an absolute path.
    if (dir.empty() || name.empty()) {
        return web::clean_path(dir.empty() ? name : dir);
    }
    return web::clean_path(fmt::format("{}/{}", dir, name));
}

void Render(web::ResponseWriter& w, std::string_view tmpl, const tmpl::Value& data, int status) {
    // Done on each call, before TEMPLATES_URL is looked up.
    if (auto loaded = config::LoadDotenv(); !loaded) {
        logging::Fatal(fmt::format("Error loading .env file: {}", loaded.error()));
    }
    const std::string dir = config::Get("TEMPLATES_URL");
    const std::string layout_path = JoinPath(dir, "layout.html");
    const std::string page_path = JoinPath(dir, tmpl);

    Outcome got = TemplateCache().Get(layout_path, page_path);
    if (!got) {
        web::Error(w, fmt::format("Template parsing error: {}", got.error()), 500);
        return;
    }
    // The reference points into the object `got` shares ownership of, so it stays valid to the end
    // even if another thread replaces the cache entry.
    const Compiled& compiled = **got;
    if (compiled.prepare_error) {
        web::Error(w, fmt::format("Template execution error: {}", *compiled.prepare_error), 500);
        return;
    }
    std::string page;
    // An eighth is added as room for slightly longer data: a last page of 8000 bytes reserves
    // 9000. Before the first success the size is 0 and the string grows by itself.
    page.reserve(compiled.last_size.load(std::memory_order_relaxed) * 9 / 8);
    // Execution writes to the local string, so a failure halfway can still be answered with a 500
    // status.
    if (auto executed = compiled.set->execute("layout", data, page); !executed) {
        web::Error(w, fmt::format("Template execution error: {}", executed.error().message), 500);
        return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    // Pages carry personal data: after signing out, Back must not show them from
    // the browser's cache.
    w.header().set("Cache-Control", "no-store");
    w.write_header(status);
    // The size must be stored before the next line moves the string away.
    compiled.last_size.store(page.size(), std::memory_order_relaxed);
    w.write_body(std::move(page));
}

}  // namespace utils
