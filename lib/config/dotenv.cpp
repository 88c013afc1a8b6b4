#include "config/dotenv.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/file.h"
#include "config/env.h"

namespace config {
namespace {

bool IsBlank(char c) {
    // Carriage return counts as a blank, so files with CRLF line ends parse like those with plain
    // newlines.
    return c == ' ' || c == '\t' || c == '\r';
}

bool IsKeyChar(char c) {
    // The cast is needed because isalnum is undefined for negative values. A key may begin with a
    // digit or a dot.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
}

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    DotenvParse Run() {
        DotenvParse out;
        while (pos_ < text_.size()) {
            SkipBlanks();
            if (AtLineEnd()) {
                NextLine();
                continue;
            }
            if (Peek() == '#') {
                SkipToLineEnd();
                continue;
            }
            auto entry = Entry();
            if (!entry) {
                out.entries.clear();
                out.error = fmt::format("line {}: {}", line_, entry.error());
                return out;
            }
            out.entries.push_back(std::move(*entry));
        }
        return out;
    }

  private:
    // One KEY=VALUE entry, or what is wrong with it.
    base::Result<DotenvEntry, std::string> Entry() {
        if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() && IsBlank(text_[pos_ + 6])) {
            pos_ += 6;
            SkipBlanks();
        }
        std::size_t start = pos_;
        while (pos_ < text_.size() && IsKeyChar(text_[pos_])) {
            ++pos_;
        }
        DotenvEntry entry;
        entry.key = std::string(text_.substr(start, pos_ - start));
        if (entry.key.empty()) {
            return base::Fail(std::string("expected a variable name"));
        }
        SkipBlanks();
        if (Peek() != '=') {
            return base::Fail(fmt::format("expected '=' after {}", entry.key));
        }
        ++pos_;
        SkipBlanks();
        char c = Peek();
        if (c == '\'' || c == '"') {
            auto quoted = Quoted(c);
            if (!quoted) {
                return base::Fail(std::move(quoted.error()));
            }
            entry.value = std::move(*quoted);
            SkipBlanks();
            if (Peek() == '#') {
                SkipToLineEnd();
                return entry;
            }
            if (!AtLineEnd()) {
                return base::Fail(fmt::format("unexpected text after the quoted value of {}", entry.key));
            }
            NextLine();
            return entry;
        }
        entry.value = Bare();
        return entry;
    }

    // The text of a quoted value, its escapes read when the quote is '"'.
    base::Result<std::string, std::string> Quoted(char quote) {
        std::string value;
        std::size_t first_line = line_;
        ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == quote) {
                return value;
            }
            if (c == '\n') {
                ++line_;
            }
            if (c == '\\' && quote == '"' && pos_ < text_.size()) {
                char e = text_[pos_++];
                switch (e) {
                    case 'n':
                        value += '\n';
                        break;
                    case 'r':
                        value += '\r';
                        break;
                    case 't':
                        value += '\t';
                        break;
                    case '"':
                    case '\\':
                    case '$':
                        value += e;
                        break;
                    default:
                        value += '\\';
                        value += e;
                        if (e == '\n') {
                            ++line_;
                        }
                        break;
                }
                continue;
            }
            value += c;
        }
        line_ = first_line;
        return base::Fail(fmt::format("unterminated {} quote", quote == '"' ? "double" : "single"));
    }

    // A bare value runs to the line end; a '#' after a blank starts a comment; outer blanks are dropped.
    std::string Bare() {
        std::size_t start = pos_;
        // Marks the place just past the last non-blank character. For "a b  # c" the loop stops at
        // the '#' while this still points after "b", giving "a b"; in "a#b" the '#' follows no
        // blank and stays in the value.
        std::size_t end = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\n') {
            char c = text_[pos_];
            if (c == '#' && (pos_ == start || IsBlank(text_[pos_ - 1]))) {
                break;
            }
            ++pos_;
            if (!IsBlank(c)) {
                end = pos_;
            }
        }
        SkipToLineEnd();
        return std::string(text_.substr(start, end - start));
    }

    // The end of the text reads as '\0', which equals none of the characters the callers look for,
    // so they need no bounds check.
    char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool AtLineEnd() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }
    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) {
            ++pos_;
        }
    }
    void SkipToLineEnd() {
        while (pos_ < text_.size() && text_[pos_] != '\n') {
            ++pos_;
        }
        NextLine();
    }
    void NextLine() {
        // At the end of the text there is no newline to pass, and the line count stays as it is.
        if (pos_ < text_.size()) {
            ++pos_;
            ++line_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

}  // namespace

DotenvParse ParseDotenv(std::string_view text) {
    return Parser(text).Run();
}

namespace {

// The file's values by key (the last of repeated keys), with the identity of the file they were read from.
struct Loaded {
    // Device and inode reveal a file replaced by another; size and modification time reveal one
    // edited in place.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::map<std::string, std::string> values;
};

bool SameFile(const Loaded& loaded, const struct stat& st) {
    // The time is in nanoseconds, so 2 s and 5 ns is 2000000005. LoadDotenv must store it by the
    // same formula or no lookup would match.
    return loaded.dev == st.st_dev && loaded.ino == st.st_ino && loaded.size == st.st_size &&
           loaded.mtime_ns == static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Files already parsed, by path: a reload of an unchanged file costs a stat, not a read and a parse.
class LoadedFiles {
  public:
    std::shared_ptr<const Loaded> Find(const std::string& path, const struct stat& st) {
        std::lock_guard lock(mu_);
        auto it = files_.find(path);
        if (it == files_.end() || !SameFile(*it->second, st)) {
            return nullptr;
        }
        // The shared pointer keeps these values alive for the caller even if another thread
        // replaces the entry meanwhile.
        return it->second;
    }
    void Keep(const std::string& path, std::shared_ptr<const Loaded> loaded) {
        std::lock_guard lock(mu_);
        // Replaces any stale entry for the path. Two threads that parsed the same file at once
        // both store it, and the later one stays.
        files_[path] = std::move(loaded);
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const Loaded>> files_;
};

LoadedFiles& Parsed() {
    static LoadedFiles files;
    return files;
}

}  // namespace

base::Result<void, std::string> LoadDotenv(const std::string& path) {
    struct stat st {};
    const bool stated = ::stat(path.c_str(), &st) == 0;
    std::shared_ptr<const Loaded> loaded = stated ? Parsed().Find(path, st) : nullptr;
    if (!loaded) {
        auto text = base::read_file(path);
        if (!text) {
            return base::Fail(std::move(text.error()));
        }
        DotenvParse parsed = ParseDotenv(*text);
        if (parsed.error) {
            return base::Fail(fmt::format("{}: {}", path, *parsed.error));
        }
        // The identity from before the read: a file changed in between differs from it at the next load.
        auto fresh = std::make_shared<Loaded>();
        fresh->dev = st.st_dev;
        fresh->ino = st.st_ino;
        fresh->size = st.st_size;
        fresh->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        for (auto& e : parsed.entries) {
            fresh->values[e.key] = std::move(e.value);
        }
        if (stated) {
            Parsed().Keep(path, fresh);
        }
        loaded = std::move(fresh);
    }
    // Applied at every load, so a key removed from the environment since is added again, as by a fresh read.
    for (const auto& [key, value] : loaded->values) {
        SetIfAbsent(key, value);
    }
    return {};
}

}  // namespace config
