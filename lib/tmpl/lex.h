#pragma once

// Splits template text into tokens: text runs, and the words inside {{ }}.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl::lex {

enum class Tok : uint8_t {
    Error,  // text holds the message
    Eof,
    Text,
    LeftDelim,
    RightDelim,
    Space,
    Bool,
    Char,  // a punctuation character such as ','
    CharConstant,
    Assign,
    Declare,
    Field,
    Identifier,
    LeftParen,
    RightParen,
    Number,
    Pipe,
    RawString,
    String,
    Variable,
    // keywords
    Block,
    Break,
    Continue,
    Dot,
    Define,
    Else,
    End,
    If,
    Nil,
    Range,
    Template,
    With,
};

struct Token {
    Tok type;
    std::string text;
    size_t pos;
    int line;
};

bool is_keyword(Tok t);

// The whole token stream; it ends with Eof or with one Error token.
// `name` is the template's name, for messages.
std::vector<Token> tokenize(std::string_view input, std::string_view name);

}  // namespace tmpl::lex
