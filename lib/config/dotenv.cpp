#include "config/dotenv.h"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "config/env.h"

namespace config {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool IsKeyChar(char c) {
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
            DotenvEntry entry;
            if (auto err = Entry(&entry)) {
                out.entries.clear();
                out.error = fmt::format("line {}: {}", line_, *err);
                return out;
            }
            out.entries.push_back(std::move(entry));
        }
        return out;
    }

  private:
    std::optional<std::string> Entry(DotenvEntry* entry) {
        if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() && IsBlank(text_[pos_ + 6])) {
            pos_ += 6;
            SkipBlanks();
        }
        std::size_t start = pos_;
        while (pos_ < text_.size() && IsKeyChar(text_[pos_])) {
            ++pos_;
        }
        entry->key = std::string(text_.substr(start, pos_ - start));
        if (entry->key.empty()) {
            return "expected a variable name";
        }
        SkipBlanks();
        if (Peek() != '=') {
            return fmt::format("expected '=' after {}", entry->key);
        }
        ++pos_;
        SkipBlanks();
        char c = Peek();
        if (c == '\'' || c == '"') {
            if (auto err = Quoted(c, &entry->value)) {
                return err;
            }
            SkipBlanks();
            if (Peek() == '#') {
                SkipToLineEnd();
                return std::nullopt;
            }
            if (!AtLineEnd()) {
                return fmt::format("unexpected text after the quoted value of {}", entry->key);
            }
            NextLine();
            return std::nullopt;
        }
        entry->value = Bare();
        return std::nullopt;
    }

    std::optional<std::string> Quoted(char quote, std::string* value) {
        std::size_t first_line = line_;
        ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == quote) {
                return std::nullopt;
            }
            if (c == '\n') {
                ++line_;
            }
            if (c == '\\' && quote == '"' && pos_ < text_.size()) {
                char e = text_[pos_++];
                switch (e) {
                    case 'n':
                        *value += '\n';
                        break;
                    case 'r':
                        *value += '\r';
                        break;
                    case 't':
                        *value += '\t';
                        break;
                    case '"':
                    case '\\':
                    case '$':
                        *value += e;
                        break;
                    default:
                        *value += '\\';
                        *value += e;
                        if (e == '\n') {
                            ++line_;
                        }
                        break;
                }
                continue;
            }
            *value += c;
        }
        line_ = first_line;
        return fmt::format("unterminated {} quote", quote == '"' ? "double" : "single");
    }

    // A bare value runs to the line end; a '#' after a blank starts a comment; outer blanks are dropped.
    std::string Bare() {
        std::size_t start = pos_;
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

std::optional<std::string> LoadDotenv(const std::string& path) {
    auto text = base::read_file(path);
    if (!text) {
        return text.error();
    }
    DotenvParse parsed = ParseDotenv(*text);
    if (parsed.error) {
        return fmt::format("{}: {}", path, *parsed.error);
    }
    std::map<std::string, std::string> last;
    for (auto& e : parsed.entries) {
        last[e.key] = std::move(e.value);
    }
    for (const auto& [key, value] : last) {
        SetIfAbsent(key, value);
    }
    return std::nullopt;
}

}  // namespace config
