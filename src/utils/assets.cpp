/*
 * Maps static file paths to the URLs pages link, through a manifest held in memory. Each lookup
 * stats the manifest file and parses it again only when its inode, size or modification time
 * differs from the cached one. A loaded manifest is not modified, just replaced under the mutex,
 * so callers read the one they hold without locking.
 */
#include "utils/assets.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace utils {
namespace {

constexpr const char* kManifest = "static/dist/manifest.json";

struct Manifest {
    ino_t ino = 0;
    // No real file has size -1, so a default Manifest matches none and the first one found is
    // loaded.
    off_t size = -1;
    std::int64_t mtime_ns = -1;
    std::map<std::string, std::string, std::less<>> urls;
};

std::shared_ptr<const Manifest> Load(const struct stat& st) {
    auto manifest = std::make_shared<Manifest>();
    // The identity comes from a stat taken before the read: if the file changes in between, the
    // next call sees a difference and loads again.
    manifest->ino = st.st_ino;
    manifest->size = st.st_size;
    manifest->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A manifest that cannot be read or does not parse (half written, edited by hand) lists nothing: pages
    // link plain paths.
    auto json = nlohmann::json::parse(base::read_file(kManifest).value_or(""), nullptr, false);
    if (json.is_object()) {
        for (const auto& [path, hashed] : json.items()) {
            if (hashed.is_string()) {
                manifest->urls.emplace(path, "/static/dist/" + hashed.get<std::string>());
            }
        }
    }
    return manifest;
}

std::shared_ptr<const Manifest> Current() {
    static std::mutex mu;
    static std::shared_ptr<const Manifest> cached = std::make_shared<Manifest>();
    struct stat st {};
    const bool present = ::stat(kManifest, &st) == 0 && S_ISREG(st.st_mode);
    std::lock_guard lock(mu);
    if (!present) {
        // Forgets the URLs of a removed manifest; the size of -1 forces a load when a file
        // reappears.
        if (!cached->urls.empty()) {
            cached = std::make_shared<Manifest>();
        }
        return cached;
    }
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (cached->ino != st.st_ino || cached->size != st.st_size || cached->mtime_ns != mtime_ns) {
        cached = Load(st);
    }
    return cached;
}

}  // namespace

std::string AssetURL(std::string_view path) {
    auto manifest = Current();
    if (auto it = manifest->urls.find(path); it != manifest->urls.end()) {
        return it->second;
    }
    return "/static/" + std::string(path);
}

}  // namespace utils
