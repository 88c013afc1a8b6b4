/*
 * Turns template text into a flat list of tokens in one forward pass. Literal text runs up to the
 * next "{{", then the action behind it is split into words until its "}}", and the two modes
 * alternate until the input ends. Both modes advance the same position, and line numbers come from
 * a counter that moves forward with it. The first error adds an Error token and ends the pass, so
 * a reader of the list can rely on its last token being Eof or Error. Blanks inside actions are
 * kept as Space tokens, because the parser needs them to separate operands.
 */
#include "tmpl/lex.h"

#include <cstdio>

namespace tmpl::lex {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Bytes from 0x80 up count as word characters, so UTF-8 names pass through whole without being
// decoded.
bool is_alnum(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "U+0029 ')'", as error messages show a character.
std::string quote_rune(char c) {
    char buf[32];
    unsigned u = static_cast<unsigned char>(c);
    // A byte outside printable ASCII shows as its code alone: a tab reads "U+0009".
    if (u >= 0x20 && u < 0x7f) {
        std::snprintf(buf, sizeof buf, "U+%04X '%c'", u, c);
    } else {
        std::snprintf(buf, sizeof buf, "U+%04X", u);
    }
    return buf;
}

// Holds the state of one pass over one input. run() moves the tokens out, so an instance serves
// for a single call.
class Lexer {
  public:
    Lexer(std::string_view in, std::string_view name) : in_(in), name_(name) {}

    std::vector<Token> run() {
        // lex_text() handles one stretch of text plus the comment or action after it. done_ is set
        // at the end of the input or by error().
        while (!done_) {
            lex_text();
        }
        return std::move(out_);
    }

  private:
    // The token gets its own copy of the characters, delimiters and quotes included, so it does
    // not depend on the input staying alive.
    void emit(Tok t, size_t start, size_t end) {
        emit_text(t, start, std::string(in_.substr(start, end - start)));
    }
    void emit_text(Tok t, size_t start, std::string text) {
        out_.push_back({t, std::move(text), start, line_at(start)});
    }
    // The message is tied to the line of pos_ at the time of the call, so callers decide by where
    // they leave pos_ which line gets reported.
    void error(std::string msg) {
        out_.push_back({Tok::Error, std::move(msg), pos_, line_at(pos_)});
        done_ = true;
    }
    int line_at(size_t p) {
        while (counted_ < p && counted_ < in_.size()) {
            if (in_[counted_] == '\n') {
                ++line_;
            }
            ++counted_;
        }
        return line_;
    }
    bool at(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
    // Past the end this gives '\0', which lets callers look ahead without a bounds check.
    char peek(size_t off = 0) const { return pos_ + off < in_.size() ? in_[pos_ + off] : '\0'; }

    void lex_text() {
        size_t i = in_.find(kLeft, pos_);
        if (i == std::string_view::npos) {
            if (pos_ < in_.size()) {
                emit(Tok::Text, pos_, in_.size());
            }
            pos_ = in_.size();
            emit_text(Tok::Eof, pos_, "");
            done_ = true;
            return;
        }
        // The dash trims only when a blank follows it. "{{- 3}}" is a trimmed 3, while "{{-3}}" is
        // the number minus three.
        const bool trim_left = i + 3 < in_.size() && in_[i + 2] == '-' && is_space(in_[i + 3]);
        size_t end = i;
        if (trim_left) {
            // Stops at pos_, so trimming cannot reach back into the previous action. For "a  {{-
            // 3}}" the delimiter is at 3, end drops to 1 and the text token is "a".
            while (end > pos_ && is_space(in_[end - 1])) {
                --end;
            }
        }
        if (end > pos_) {
            emit(Tok::Text, pos_, end);
        }
        pos_ = i + 2 + (trim_left ? 2 : 0);
        if (at("/*")) {
            lex_comment();
            return;
        }
        emit(Tok::LeftDelim, i, i + 2);
        lex_action();
    }

    // Moves past blanks after a trimming close so that the next text token starts behind them.
    // Newlines skipped here are still counted, since line_at() scans the input itself.
    void skip_space_after_trim() {
        while (pos_ < in_.size() && is_space(in_[pos_])) {
            ++pos_;
        }
    }

    // Returns 0 when not at a closing delimiter, else its length; sets trim.
    size_t right_delim(bool& trim) const {
        // The trimming form is a blank, a dash and "}}", 4 characters together. The blank belongs
        // to the delimiter, which is why this test must come before blanks are consumed.
        if (pos_ + 1 < in_.size() && is_space(in_[pos_]) && in_[pos_ + 1] == '-' &&
            in_.substr(pos_ + 2, 2) == kRight) {
            trim = true;
            return 4;
        }
        trim = false;
        return at(kRight) ? 2 : 0;
    }

    void lex_comment() {
        size_t close = in_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
            error("unclosed comment");
            return;
        }
        pos_ = close + 2;
        bool trim = false;
        size_t n = right_delim(trim);
        if (n == 0) {
            error("comment ends before closing delimiter");
            return;
        }
        pos_ += n;
        if (trim) {
            skip_space_after_trim();
        }
    }

    void lex_action() {
        // The last token is the LeftDelim just emitted. Its line is kept for the message about an
        // action that is not closed.
        action_line_ = line_at(out_.back().pos);
        int parens = 0;
        for (;;) {
            bool trim = false;
            // Checked first on each round, ahead of blanks and the end of input. Open parentheses
            // at this point are an error, so the parser does not meet a closing delimiter inside a
            // parenthesized pipeline.
            if (size_t n = right_delim(trim); n != 0) {
                if (parens > 0) {
                    error("unclosed left paren");
                    return;
                }
                emit(Tok::RightDelim, pos_, pos_ + n);
                pos_ += n;
                if (trim) {
                    skip_space_after_trim();
                }
                return;
            }
            if (pos_ >= in_.size()) {
                error("unclosed action started at " + std::string(name_) + ":" +
                      std::to_string(action_line_));
                return;
            }
            const size_t start = pos_;
            const char c = in_[pos_];
            if (is_space(c)) {
                size_t e = pos_;
                while (e < in_.size() && is_space(in_[e])) {
                    ++e;
                }
                // Leave the last blank to a trim-marked closing delimiter.
                if (e > pos_ + 1 && in_.substr(e, 3) == "-}}") {
                    --e;
                }
                emit(Tok::Space, pos_, e);
                pos_ = e;
                continue;
            }
            switch (c) {
                case '=':
                    ++pos_;
                    emit(Tok::Assign, start, pos_);
                    continue;
                case ':':
                    if (peek(1) != '=') {
                        error("expected :=");
                        return;
                    }
                    pos_ += 2;
                    emit(Tok::Declare, start, pos_);
                    continue;
                case '|':
                    ++pos_;
                    emit(Tok::Pipe, start, pos_);
                    continue;
                case '"':
                    if (!lex_quote('"', "unterminated quoted string")) {
                        return;
                    }
                    // The token keeps its quotes and escapes; the parser decodes them.
                    emit(Tok::String, start, pos_);
                    continue;
                case '\'':
                    if (!lex_quote('\'', "unterminated character constant")) {
                        return;
                    }
                    emit(Tok::CharConstant, start, pos_);
                    continue;
                case '`': {
                    size_t e = in_.find('`', pos_ + 1);
                    if (e == std::string_view::npos) {
                        error("unterminated raw quoted string");
                        return;
                    }
                    pos_ = e + 1;
                    emit(Tok::RawString, start, pos_);
                    continue;
                }
                case '$':
                    ++pos_;
                    while (pos_ < in_.size() && is_alnum(in_[pos_])) {
                        ++pos_;
                    }
                    // A lone "$" is a variable as well. "$x:=1" passes because ':' may follow a
                    // name, but "$x=1" stops with a bad character, as '=' may not.
                    if (!at_terminator()) {
                        error("bad character " + quote_rune(peek()));
                        return;
                    }
                    emit(Tok::Variable, start, pos_);
                    continue;
                case '.':
                    // A dot starts a number before a digit (".5"), a field before another word
                    // character (".Name"), and otherwise stands alone as Dot.
                    if (is_digit(peek(1))) {
                        if (!lex_number()) {
                            return;
                        }
                        emit(Tok::Number, start, pos_);
                        continue;
                    }
                    ++pos_;
                    if (!is_alnum(peek())) {
                        emit(Tok::Dot, start, pos_);
                        continue;
                    }
                    while (pos_ < in_.size() && is_alnum(in_[pos_])) {
                        ++pos_;
                    }
                    if (!at_terminator()) {
                        error("bad character " + quote_rune(peek()));
                        return;
                    }
                    emit(Tok::Field, start, pos_);
                    continue;
                case '(':
                    ++pos_;
                    ++parens;
                    emit(Tok::LeftParen, start, pos_);
                    continue;
                case ')':
                    ++pos_;
                    emit(Tok::RightParen, start, pos_);
                    // The paren token is already in the list when the depth falls below zero, so
                    // the Error token comes after it.
                    if (--parens < 0) {
                        error("unexpected right paren " + quote_rune(c));
                        return;
                    }
                    continue;
                default:
                    break;
            }
            // A sign is read as the start of a number, even with no digits behind it; the parser
            // then refuses the lone "+" or "-".
            if (c == '+' || c == '-' || is_digit(c)) {
                if (!lex_number()) {
                    return;
                }
                emit(Tok::Number, start, pos_);
                continue;
            }
            if (is_alnum(c)) {
                while (pos_ < in_.size() && is_alnum(in_[pos_])) {
                    ++pos_;
                }
                if (!at_terminator()) {
                    error("bad character " + quote_rune(peek()));
                    return;
                }
                std::string_view w = in_.substr(start, pos_ - start);
                emit(keyword(w), start, pos_);
                continue;
            }
            // Other printable characters pass as Char tokens. The parser takes the comma between
            // declared variables and reports the rest as unexpected.
            if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
                ++pos_;
                emit(Tok::Char, start, pos_);
                continue;
            }
            error("unrecognized character in action: " + quote_rune(c));
            return;
        }
    }

    // Matches whole words, so "ending" stays an Identifier although it begins with "end".
    static Tok keyword(std::string_view w) {
        if (w == "true" || w == "false") {
            return Tok::Bool;
        }
        static constexpr std::pair<std::string_view, Tok> kWords[] = {
            {"block", Tok::Block},
            {"break", Tok::Break},
            {"continue", Tok::Continue},
            {"define", Tok::Define},
            {"else", Tok::Else},
            {"end", Tok::End},
            {"if", Tok::If},
            {"nil", Tok::Nil},
            {"range", Tok::Range},
            {"template", Tok::Template},
            {"with", Tok::With},
        };
        for (const auto& [k, t] : kWords) {
            if (k == w) {
                return t;
            }
        }
        return Tok::Identifier;
    }

    // Tells whether a name may end here. Without this check, input such as a name directly
    // followed by a quote would split silently into two tokens.
    bool at_terminator() const {
        if (pos_ >= in_.size()) {
            return true;
        }
        const char c = in_[pos_];
        return is_space(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
               at(kRight);
    }

    // Starts on the opening quote and on success leaves pos_ just behind the closing one. On
    // failure it has already recorded the error, so the caller just returns.
    bool lex_quote(char q, const char* unterminated) {
        ++pos_;
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c == '\\') {
                // A backslash takes the next byte with it, so an escaped quote does not close the
                // literal. It cannot carry the literal over a line break.
                if (pos_ + 1 >= in_.size() || in_[pos_ + 1] == '\n') {
                    break;
                }
                pos_ += 2;
                continue;
            }
            if (c == '\n') {
                break;
            }
            ++pos_;
            if (c == q) {
                return true;
            }
        }
        error(unterminated);
        return false;
    }

    // Finds where a number ends without fully checking it; the parser decides whether the text has
    // a value.
    bool lex_number() {
        const size_t start = pos_;
        if (peek() == '+' || peek() == '-') {
            ++pos_;
        }
        std::string_view digits = "0123456789_";
        bool hex = false;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos_ += 2;
            digits = "0123456789abcdefABCDEF_";
            hex = true;
        } else if (peek() == '0' && (peek(1) == 'o' || peek(1) == 'O')) {
            pos_ += 2;
            digits = "01234567_";
        } else if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B')) {
            pos_ += 2;
            digits = "01_";
        }
        // Captures digits by reference, so changing the digit set below also changes what the next
        // run() accepts.
        auto run = [&] {
            while (pos_ < in_.size() && digits.find(in_[pos_]) != std::string_view::npos) {
                ++pos_;
            }
        };
        run();
        if (peek() == '.') {
            ++pos_;
            run();
        }
        const char e = peek();
        // In hex, 'e' is a digit, so the exponent letter is 'p' there. Exponent digits are decimal
        // in both cases: "0x1p-2" has mantissa 1 and exponent -2.
        if ((!hex && (e == 'e' || e == 'E')) || (hex && (e == 'p' || e == 'P'))) {
            ++pos_;
            if (peek() == '+' || peek() == '-') {
                ++pos_;
            }
            digits = "0123456789_";
            run();
        }
        if (peek() == 'i') {
            ++pos_;
        }
        // A word character glued to the number is an error. For "12ab" the message quotes "12a",
        // up to the first character that does not fit.
        if (pos_ < in_.size() && is_alnum(in_[pos_])) {
            ++pos_;
            std::string msg = "bad number syntax: \"";
            msg += in_.substr(start, pos_ - start);
            msg += '"';
            error(std::move(msg));
            return false;
        }
        return true;
    }

    std::string_view in_;
    std::string_view name_;
    int action_line_ = 1;
    size_t pos_ = 0;
    // Offset up to which newlines are already counted in line_; the two change together in
    // line_at().
    size_t counted_ = 0;
    int line_ = 1;
    bool done_ = false;
    std::vector<Token> out_;
};

}  // namespace

// Depends on the order of the enum: keywords must stay at its end, from Block on. Dot lies in that
// range and counts as one too.
bool is_keyword(Tok t) {
    return t >= Tok::Block;
}

std::vector<Token> tokenize(std::string_view input, std::string_view name) {
    return Lexer(input, name).run();
}

}  // namespace tmpl::lex
