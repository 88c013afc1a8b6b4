/*
 * Builds syntax trees from template text by recursive descent over the complete token list of the
 * lexer. The main loop picks out definitions and hands everything else to a routine that returns
 * one node at a time; control structures call back into it for their bodies. Variables are
 * resolved to numbered slots while parsing, using a scope stack that grows with declarations and
 * shrinks when a control structure ends. A body is closed by a marker node plus a few members that
 * say which word ended it, and these must be read before more input is parsed. Errors travel as an
 * exception that the public entry point turns into a result.
 */
#include "tmpl/parse.h"

#include <charconv>
#include <cstdlib>

#include "base/ascii.h"
#include "tmpl/lex.h"
#include "tmpl/print.h"

namespace tmpl::parse {

using namespace tmpl::ast;
using lex::Tok;
using lex::Token;

namespace {

// Thrown by Parser::error() and caught in parse(), so the routines between need no error returns.
struct Failure {
    std::string message;
};

// Go-style unquoting of "..." and `...`; false on bad syntax.
bool unquote_string(std::string_view q, std::string& out) {
    if (q.size() < 2) {
        return false;
    }
    // Raw strings have no escapes, but carriage returns are dropped, so a file with CRLF line ends
    // yields the same string as one with LF.
    if (q[0] == '`') {
        for (char c : q.substr(1, q.size() - 2)) {
            if (c != '\r') {
                out += c;
            }
        }
        return true;
    }
    // The opening character decides which quote may be escaped, so the same loop serves strings
    // and character constants. The closing one is not compared; the lexer has ensured it matches.
    const char quote = q[0];
    std::string_view s = q.substr(1, q.size() - 2);
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        // An unescaped quote inside the body means the literal should have ended earlier.
        if (c == quote) {
            return false;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) {
            return false;
        }
        char e = s[i + 1];
        // Moves past the backslash and the letter, so i is at the first digit for the numeric
        // escapes below.
        i += 2;
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '\'':
            case '"':
                // Only the literal's own quote may be escaped: \" is refused in '...' and \' in
                // "...".
                if (e != quote) {
                    return false;
                }
                out += e;
                break;
            case 'x':
            case 'u':
            case 'U': {
                // Exactly 2, 4 or 8 hex digits must follow; fewer make the literal invalid. Eight
                // digits still fit the 32-bit v.
                const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (i + n > s.size()) {
                    return false;
                }
                uint32_t v = 0;
                for (size_t k = 0; k < n; ++k) {
                    int h = base::hex_digit(s[i + k]);
                    if (h < 0) {
                        return false;
                    }
                    v = v * 16 + static_cast<uint32_t>(h);
                }
                i += n;
                if (e == 'x') {
                    out += static_cast<char>(v);
                } else {
                    // Surrogates and values above the Unicode maximum are not characters and
                    // cannot be encoded.
                    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
                        return false;
                    }
                    append_rune(out, v);
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // An octal escape has exactly three digits, the first of them already in e.
                    // "\101" goes 1, 8, 65 and gives 'A'; "\400" reaches 256 and is refused, since
                    // it does not fit a byte.
                    if (i + 2 > s.size()) {
                        return false;
                    }
                    uint32_t v = static_cast<uint32_t>(e - '0');
                    for (size_t k = 0; k < 2; ++k) {
                        char d = s[i + k];
                        if (d < '0' || d > '7') {
                            return false;
                        }
                        v = v * 8 + static_cast<uint32_t>(d - '0');
                    }
                    if (v > 255) {
                        return false;
                    }
                    i += 2;
                    out += static_cast<char>(v);
                    break;
                }
                return false;
        }
    }
    return true;
}

// An integer literal in Go syntax (base prefixes, underscores, leading-zero octal).
bool parse_int(std::string_view t, int64_t& out) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        // The sign is taken off first so that the base prefix is found at the front, as in
        // "-0x10".
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    if (t.size() > 1 && t[0] == '0') {
        const char p = t[1];
        if (p == 'x' || p == 'X') {
            base = 16;
        } else if (p == 'o' || p == 'O') {
            base = 8;
        } else if (p == 'b' || p == 'B') {
            base = 2;
        } else {
            // A zero followed by something other than a prefix letter means octal: "017" loses its
            // zero, is read as 17 in base 8 and gives 15.
            base = 8;
            t.remove_prefix(1);
        }
        // Drops both prefix characters. The plain leading-zero form is left out because its zero
        // is already gone and a second cut would lose digits.
        if (base != 8 || p == 'o' || p == 'O') {
            t.remove_prefix(2);
            prefixed = true;
        }
    }
    std::string digits;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '_') {
            // Underscores only between digits (or after a base prefix).
            if ((i == 0 && !prefixed) || i + 1 == t.size() || t[i + 1] == '_') {
                return false;
            }
            continue;
        }
        digits += t[i];
    }
    // A lone sign or a bare prefix such as "0x" ends up here and is refused.
    if (digits.empty()) {
        return base == 8 && !prefixed;  // "0"
    }
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // Fails when the value exceeds 64 bits, and also when reading stops early at a character that
    // is no digit of the base, such as the dot in "1.5". parse_number() then tries a float.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
        return false;
    }
    if (neg) {
        // The negative range reaches one further than the positive one, so 9223372036854775808 is
        // accepted here but not below.
        if (u > static_cast<uint64_t>(INT64_MAX) + 1) {
            return false;
        }
        // Negates while still unsigned, because negating the smallest int64 as a signed value
        // would overflow.
        out = static_cast<int64_t>(~u + 1);
    } else {
        if (u > static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        out = static_cast<int64_t>(u);
    }
    return true;
}

// Gives the value of a number or character constant, or false if the text is malformed. Integers
// are tried before floats so that large ones keep full precision.
bool parse_number(std::string_view text, Tok type, Value& out) {
    if (type == Tok::CharConstant) {
        std::string s;
        if (!unquote_string(text, s) || s.empty()) {
            return false;
        }
        size_t len = 1;
        char32_t r = decode_rune(s, 0, len);
        // The constant must hold one character. 'ab' has a second byte left after decoding and
        // fails; a single byte that the decoder does not span is taken by its own value.
        if (len != s.size()) {
            if (s.size() != 1) {
                return false;
            }
            r = static_cast<unsigned char>(s[0]);
        }
        out = Value(static_cast<int64_t>(r));
        return true;
    }
    // The lexer lets an imaginary suffix through, but there is no value type for it here.
    if (text.ends_with('i')) {
        return false;
    }
    int64_t i = 0;
    if (parse_int(text, i)) {
        out = Value(i);
        return true;
    }
    // strtod does not know digit separators, so "1_0.5" is passed to it as "10.5".
    std::string clean;
    for (char c : text) {
        if (c != '_') {
            clean += c;
        }
    }
    char* end = nullptr;
    double d = std::strtod(clean.c_str(), &end);
    // The whole text must be used up; strtod would otherwise accept a valid start and ignore the
    // rest.
    if (end != clean.c_str() + clean.size() || clean.empty()) {
        return false;
    }
    // An integer too big for int64 is kept as no value; using it is an error.
    const bool integral = text.find_first_of(".eEpP") == std::string_view::npos;
    out = integral ? Value::missing() : Value(d);
    return true;
}

// Names a token for an error message. Keywords appear as <end>, other tokens in quotes, and text
// longer than 10 bytes is cut there and marked with dots.
std::string describe(const Token& t) {
    switch (t.type) {
        case Tok::Eof:
            return "EOF";
        case Tok::Error:
            return t.text;
        default:
            break;
    }
    if (lex::is_keyword(t.type)) {
        return "<" + t.text + ">";
    }
    std::string q;
    if (t.text.size() > 10) {
        append_quoted(q, t.text.substr(0, 10));
        return q + "...";
    }
    append_quoted(q, t.text);
    return q;
}

// Parses one text into its main tree and the trees of its define and block clauses. After an error
// is thrown the object is abandoned, so its scope state is not restored on that path.
class Parser {
  public:
    // Copies the text into a shared string that the trees also hold, so they outlive the caller's
    // buffer. The name and the function map are not copied here; the map must outlive the trees as
    // well, because identifier nodes point into it.
    Parser(std::string_view name, std::string_view text, const FuncMap& funcs)
        : name_(name), source_(std::make_shared<const std::string>(text)), funcs_(funcs) {
        toks_ = lex::tokenize(*source_, name_);
    }

    std::vector<std::unique_ptr<Tree>> run() {
        auto top = new_tree(std::string(name_));
        top->root = std::make_unique<ListNode>(0, 1);
        while (peek().type != Tok::Eof) {
            if (peek().type == Tok::LeftDelim) {
                // Telling a definition from an action takes two tokens of lookahead, possibly with
                // blanks between them. If it is no definition, the position goes back to the
                // delimiter so text_or_action() sees the action from its start.
                const size_t mark = idx_;
                next();
                // Definitions are recognized at the top level only. Inside a body the word reaches
                // pipeline() and is reported as unexpected.
                if (next_non_space().type == Tok::Define) {
                    parse_definition();
                    continue;
                }
                idx_ = mark;
            }
            NodePtr n = text_or_action();
            if (n->type == NodeType::List) {
                // {{end}} or {{else}} at the top level
                error("unexpected " + end_word_);
            }
            top->root->nodes.push_back(std::move(n));
        }
        // The main tree is added last, after the ones defined inside it, so a clash with a
        // definition of the same name is settled by add().
        top->max_vars = max_vars_;
        add(std::move(top));
        return std::move(trees_);
    }

  private:
    // Reports the line of the token last read or peeked at, so look at the offending token before
    // calling this.
    [[noreturn]] void error(const std::string& msg) {
        throw Failure{"template: " + std::string(name_) + ":" + std::to_string(line_) + ": " + msg};
    }
    [[noreturn]] void unexpected(const Token& t, const std::string& context) {
        // For a lexer error the lexer's own message is more exact than "unexpected", so it
        // replaces the context.
        if (t.type == Tok::Error) {
            error(t.text);
        }
        error("unexpected " + describe(t) + " in " + context);
    }

    // An Error token throws as soon as it is read, so callers deal with real tokens only. The
    // final Eof is not passed: reading it again returns it again.
    const Token& next() {
        const Token& t = toks_[idx_];
        line_ = t.line;
        if (t.type == Tok::Error) {
            error(t.text);
        }
        if (idx_ + 1 < toks_.size()) {
            ++idx_;
        }
        return t;
    }
    // Unlike next(), this returns an Error token without throwing; the error surfaces when the
    // token is consumed or passed to unexpected().
    const Token& peek() {
        const Token& t = toks_[idx_];
        line_ = t.line;
        return t;
    }
    // Undoes one next() that moved forward. It is used inside actions, where the lexer puts a
    // closing delimiter or an Error before the end, so the unmoving Eof is not the token being
    // undone.
    void backup() { --idx_; }
    const Token& next_non_space() {
        for (;;) {
            const Token& t = next();
            if (t.type != Tok::Space) {
                return t;
            }
        }
    }
    // Consumes the blanks it passes; after this call a backup() would land on a blank.
    const Token& peek_non_space() {
        for (;;) {
            const Token& t = peek();
            if (t.type != Tok::Space) {
                return t;
            }
            next();
        }
    }
    const Token& expect(Tok type, const std::string& context) {
        const Token& t = next_non_space();
        if (t.type != type) {
            unexpected(t, context);
        }
        return t;
    }

    // The tree gets its own name, but also the name and source of the text it was parsed from,
    // which for a define or block differ from its own.
    std::unique_ptr<Tree> new_tree(std::string name) {
        auto t = std::make_unique<Tree>();
        t->name = std::move(name);
        t->parse_name = std::string(name_);
        t->source = source_;
        return t;
    }

    // Merges a tree by name. An empty tree gives way to a filled one whichever comes first, and
    // two filled ones are an error. This lets a file that holds nothing but definitions define a
    // template of its own name.
    void add(std::unique_ptr<Tree> t) {
        for (auto& existing : trees_) {
            if (existing->name == t->name) {
                if (existing->is_empty()) {
                    existing = std::move(t);
                } else if (!t->is_empty()) {
                    error("template: multiple definition of template \"" + t->name + "\"");
                }
                return;
            }
        }
        trees_.push_back(std::move(t));
    }

    // The body of a define or block: its own variable scope.
    struct Scope {
        std::vector<std::string> vars;
        int max_vars;
        int range_depth;
    };
    // Saves the outer scope and starts one with just "$" in slot 0. The body cannot see outer
    // variables, and with the range depth at 0 a {{break}} in it cannot refer to a range around
    // the clause.
    Scope enter_tree() {
        Scope s{std::move(vars_), max_vars_, range_depth_};
        vars_ = {"$"};
        max_vars_ = 1;
        range_depth_ = 0;
        return s;
    }
    // Restores the saved scope and returns how many slots the finished body needs, which has to be
    // read before it is overwritten.
    int leave_tree(Scope s) {
        int m = max_vars_;
        vars_ = std::move(s.vars);
        max_vars_ = s.max_vars;
        range_depth_ = s.range_depth;
        return m;
    }

    // Called with the define keyword already consumed. The scope is switched after the header and
    // switched back before the tree is added.
    void parse_definition() {
        const Token& n = next_non_space();
        if (n.type != Tok::String && n.type != Tok::RawString) {
            unexpected(n, "define clause");
        }
        auto tree = new_tree(unquote(n));
        expect(Tok::RightDelim, "define clause");
        Scope outer = enter_tree();
        auto [list, end] = item_list();
        if (end != Tok::End) {
            error("unexpected " + end_word_ + " in define clause");
        }
        tree->root = std::move(list);
        tree->max_vars = leave_tree(std::move(outer));
        add(std::move(tree));
    }

    std::string unquote(const Token& t) {
        std::string s;
        if (!unquote_string(t.text, s)) {
            error("invalid syntax");
        }
        return s;
    }

    // Returns the list and the token type that ended it (End or Else).
    std::pair<std::unique_ptr<ListNode>, Tok> item_list() {
        // The list takes its position from the first token of the body, even if that token is the
        // one closing it.
        const Token& first = peek_non_space();
        auto list = std::make_unique<ListNode>(first.pos, first.line);
        while (peek_non_space().type != Tok::Eof) {
            NodePtr n = text_or_action();
            // A ListNode from text_or_action() is not content but the sign that the body has
            // ended; it is dropped and end_kind_ tells the caller which word it was.
            if (n->type == NodeType::List) {
                return {std::move(list), end_kind_};
            }
            list->nodes.push_back(std::move(n));
        }
        error("unexpected EOF");
    }

    // A text or action node; {{end}} and {{else}} come back as an empty ListNode
    // with end_kind_ set.
    NodePtr text_or_action() {
        const Token& t = next_non_space();
        switch (t.type) {
            case Tok::Text:
                return std::make_unique<TextNode>(t.pos, t.line, t.text);
            case Tok::LeftDelim:
                return action();
            default:
                unexpected(t, "input");
        }
    }

    // The members set here are overwritten by the next {{end}} or {{else}}, so a caller must use
    // them before it parses another body.
    NodePtr marker(Tok kind, const std::string& word, const Token& at) {
        end_kind_ = kind;
        end_word_ = word;
        return std::make_unique<ListNode>(at.pos, at.line);
    }

    NodePtr action() {
        const Token& t = next_non_space();
        switch (t.type) {
            case Tok::Block:
                return block_control();
            case Tok::Break:
            case Tok::Continue: {
                const bool brk = t.type == Tok::Break;
                const std::string word = brk ? "{{break}}" : "{{continue}}";
                const Token& close = next_non_space();
                if (close.type != Tok::RightDelim) {
                    unexpected(close, word);
                }
                // Depth counts the range bodies open in the current tree, so a {{break}} in an
                // {{if}} inside a range is accepted.
                if (range_depth_ == 0) {
                    error(word + " outside {{range}}");
                }
                if (brk) {
                    return std::make_unique<BreakNode>(t.pos, t.line);
                }
                return std::make_unique<ContinueNode>(t.pos, t.line);
            }
            case Tok::Else: {
                const Token& p = peek_non_space();
                if (p.type == Tok::If || p.type == Tok::With) {
                    // {{else if ...}} / {{else with ...}}: the keyword stays for the caller.
                    else_chain_ = p.type;
                    return marker(Tok::Else, "{{else}}", p);
                }
                expect(Tok::RightDelim, "else");
                // Resets the chain to say that this {{else}} is plain; otherwise a value left by
                // an earlier {{else if}} would be taken for this one.
                else_chain_ = Tok::Eof;
                return marker(Tok::Else, "{{else}}", t);
            }
            case Tok::End:
                expect(Tok::RightDelim, "end");
                return marker(Tok::End, "{{end}}", t);
            case Tok::If:
                return control(NodeType::If, "if");
            case Tok::Range:
                return control(NodeType::Range, "range");
            case Tok::With:
                return control(NodeType::With, "with");
            case Tok::Template:
                return template_control();
            default:
                break;
        }
        // No keyword, so this is a pipeline. Its first token is given back, and it also supplies
        // the position of the node.
        backup();
        const Token& p = peek();
        const size_t pos = p.pos;
        const int line = p.line;
        auto pipe = pipeline("command", Tok::RightDelim);
        return std::make_unique<ActionNode>(pos, line, std::move(pipe));
    }

    // Parses if, range and with after their keyword, up to and including the closing {{end}}.
    // Variables declared in the header are visible in both the body and the else part.
    NodePtr control(NodeType type, const std::string& context) {
        const size_t saved_vars = vars_.size();
        auto pipe = pipeline(context, Tok::RightDelim);
        auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
        node->pipe = std::move(pipe);
        if (type == NodeType::Range) {
            // Raised after the header and lowered before the else part, so {{break}} in a range's
            // {{else}} needs another range around it.
            ++range_depth_;
        }
        auto [list, end] = item_list();
        if (type == NodeType::Range) {
            --range_depth_;
        }
        node->list = std::move(list);
        if (end == Tok::Else) {
            // Copied at once, because parsing further bodies may change the member.
            const Tok chain = else_chain_;
            const bool chained =
                (chain == Tok::If && type == NodeType::If) || (chain == Tok::With && type == NodeType::With);
            if (chained) {
                const Token& kw = next_non_space();
                auto else_list = std::make_unique<ListNode>(kw.pos, kw.line);
                // The rest of the chain is parsed as a nested node of the same kind. For {{if
                // .A}}x{{else if .B}}y{{end}} the else list of the first node holds one if node,
                // and the single {{end}} is consumed by that inner call.
                else_list->nodes.push_back(control(type, context));
                node->else_list = std::move(else_list);
            } else {
                if (chain != Tok::Eof) {
                    // {{else if}} in a range or {{else with}} in an if: not a chain.
                    const Token& kw = next_non_space();
                    unexpected(kw, "input");
                }
                auto [else_list, end2] = item_list();
                // A second {{else}} ends up here and gives "expected end; found {{else}}".
                if (end2 != Tok::End) {
                    error("expected end; found " + end_word_);
                }
                node->else_list = std::move(else_list);
            }
        }
        // Drops the variables declared in the header and the bodies. Their slots are free for
        // reuse by what follows, while max_vars_ keeps the highest count.
        vars_.resize(saved_vars);
        return node;
    }

    std::string template_name(const Token& t, const std::string& context) {
        if (t.type != Tok::String && t.type != Tok::RawString) {
            unexpected(t, context);
        }
        return unquote(t);
    }

    // The argument is optional: without one, pipe stays unset. The named template is not looked up
    // here, so it may be defined later in the text.
    NodePtr template_control() {
        const std::string context = "template clause";
        const Token& t = next_non_space();
        auto node = std::make_unique<TemplateNode>(t.pos, t.line, template_name(t, context));
        if (next_non_space().type != Tok::RightDelim) {
            backup();
            node->pipe = pipeline(context, Tok::RightDelim);
        }
        return node;
    }

    // A block is a definition and a call at the same place: the body becomes a separate tree, and
    // the returned node calls it by name. Unlike in a template clause, the argument is required.
    NodePtr block_control() {
        const std::string context = "block clause";
        const Token& t = next_non_space();
        auto node = std::make_unique<TemplateNode>(t.pos, t.line, template_name(t, context));
        // Parsed before the scope switch, so the argument may use the surrounding variables
        // although the body cannot.
        node->pipe = pipeline(context, Tok::RightDelim);
        auto tree = new_tree(node->name);
        Scope outer = enter_tree();
        auto [list, end] = item_list();
        if (end != Tok::End) {
            error("unexpected " + end_word_ + " in " + context);
        }
        tree->root = std::move(list);
        tree->max_vars = leave_tree(std::move(outer));
        add(std::move(tree));
        return node;
    }

    // The index in vars_ is the variable's slot. Redeclaring a name adds a new slot and hides the
    // old one. Two ifs in a row that each declare one variable both use slot 1, and max_vars_
    // stays at 2.
    void declare(const Token& v) {
        vars_.push_back(v.text);
        max_vars_ = std::max(max_vars_, static_cast<int>(vars_.size()));
    }

    std::unique_ptr<VariableNode> decl_var(const Token& v, bool assign) {
        auto var = std::make_unique<VariableNode>(v.pos, v.line, v.text);
        if (assign) {
            var->slot = find_var(v.text);
        } else {
            declare(v);
            var->slot = static_cast<int>(vars_.size()) - 1;
        }
        return var;
    }

    int find_var(const std::string& name) const {
        // Searches from the innermost declaration outwards, so the latest one with the name wins.
        // The loop form lets the unsigned index stop after slot 0.
        for (size_t i = vars_.size(); i-- > 0;) {
            if (vars_[i] == name) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Parses optional declarations, then commands up to the end token, which it consumes. The
    // context appears in messages, and the value "range" also permits two variables.
    std::unique_ptr<PipeNode> pipeline(const std::string& context, Tok end) {
        const Token& first = peek_non_space();
        auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
        std::vector<Token> pending;  // declared variables, added to scope after the pipeline
        bool declared = false;
        for (;;) {
            if (peek_non_space().type != Tok::Variable) {
                break;
            }
            // A leading variable may be a declaration or just an operand, and the operator behind
            // it decides. The position is kept because looking for that operator consumes blanks.
            const size_t mark = idx_;
            const Token var = next();
            const Token& op = peek_non_space();
            if (op.type == Tok::Assign || op.type == Tok::Declare) {
                pipe->is_assign = op.type == Tok::Assign;
                next_non_space();
                pending.push_back(var);
                declared = true;
                break;
            }
            if (op.type == Tok::Char && op.text == ",") {
                next_non_space();
                pending.push_back(var);
                // Two variables are allowed for range, as in "$i, $v := .List". A third one, or a
                // second one elsewhere, falls through to the "too many declarations" error.
                if (context == "range" && pending.size() < 2) {
                    const Token& p = peek_non_space();
                    if (p.type == Tok::Variable || p.type == Tok::RightDelim || p.type == Tok::RightParen) {
                        continue;
                    }
                    error("range can only initialize variables");
                }
                error("too many declarations in " + context);
            }
            // The variable is an operand, as in "$x.Name", so the position goes back to it and the
            // command loop reads it.
            idx_ = mark;
            break;
        }
        // A comma was read but no operator followed, as in "{{range $i, }}", so the token that
        // came instead is reported.
        if (!pending.empty() && !declared) {
            unexpected(next_non_space(), context);
        }
        for (;;) {
            const Token& t = next_non_space();
            if (t.type == end) {
                break;
            }
            switch (t.type) {
                case Tok::Bool:
                case Tok::CharConstant:
                case Tok::Dot:
                case Tok::Field:
                case Tok::Identifier:
                case Tok::Number:
                case Tok::Nil:
                case Tok::RawString:
                case Tok::String:
                case Tok::Variable:
                case Tok::LeftParen:
                    // command() has to see the token that starts it. It also consumes a '|' behind
                    // its operands, so the next round of the loop begins at the following stage.
                    backup();
                    pipe->cmds.push_back(command());
                    continue;
                default:
                    unexpected(t, context);
            }
        }
        // Declarations take effect after the pipeline that computes them.
        for (const Token& v : pending) {
            // With $x in slot 1, "{{$x := $x}}" has by now resolved the right-hand side to slot 1,
            // and the new $x gets the next free slot.
            pipe->decl.push_back(decl_var(v, pipe->is_assign));
        }
        if (pipe->cmds.empty()) {
            error("missing value for " + context);
        }
        // Later stages receive the previous result as an argument, so they must start with
        // something that can take one. "{{.A | 3}}" fails with stage 2 in the message. The first
        // element can be read without a check because command() refuses to return an empty one.
        for (size_t i = 1; i < pipe->cmds.size(); ++i) {
            switch (pipe->cmds[i]->args[0]->type) {
                case NodeType::Bool:
                case NodeType::Dot:
                case NodeType::Nil:
                case NodeType::Number:
                case NodeType::String:
                    error("non executable command in pipeline stage " + std::to_string(i + 1));
                default:
                    break;
            }
        }
        return pipe;
    }

    // Reads operands separated by blanks until a pipe or the end. The pipe is consumed; a closing
    // delimiter or parenthesis is given back, as pipeline() needs it to recognize its end.
    std::unique_ptr<CommandNode> command() {
        const Token& first = peek_non_space();
        auto cmd = std::make_unique<CommandNode>(first.pos, first.line);
        for (;;) {
            peek_non_space();
            // A null operand means that the next token starts none, as after a trailing blank. The
            // token is still there and is judged just below.
            if (NodePtr op = operand()) {
                cmd->args.push_back(std::move(op));
            }
            const Token& t = next();
            if (t.type == Tok::Space) {
                continue;
            }
            if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
                backup();
            } else if (t.type != Tok::Pipe) {
                // Something touches the operand without a blank between, such as a second
                // parenthesis in "(f)(g)".
                unexpected(t, "operand");
            }
            break;
        }
        if (cmd->args.empty()) {
            error("empty command");
        }
        return cmd;
    }

    // A term with the field accesses attached to it. Blanks matter: "$x.A" is one operand, while
    // "$x .A" is two.
    NodePtr operand() {
        NodePtr node = term();
        if (!node) {
            return nullptr;
        }
        if (peek().type != Tok::Field) {
            return node;
        }
        const size_t chain_pos = peek().pos;
        const int chain_line = peek().line;
        std::vector<Name> fields;
        while (peek().type == Tok::Field) {
            // The token text includes its dot, which is cut off here.
            fields.emplace_back(next().text.substr(1));
        }
        switch (node->type) {
            case NodeType::Field: {
                // Extends the node instead of wrapping it: ".A.B" starts as a field node with A
                // and gets B added. Its position moves to where the added fields begin.
                auto& f = static_cast<FieldNode&>(*node);
                f.pos = chain_pos;
                f.line = chain_line;
                for (auto& n : fields) {
                    f.fields.push_back(std::move(n));
                }
                return node;
            }
            case NodeType::Variable: {
                auto& v = static_cast<VariableNode&>(*node);
                v.pos = chain_pos;
                v.line = chain_line;
                for (auto& n : fields) {
                    v.fields.push_back(std::move(n));
                }
                return node;
            }
            case NodeType::Bool:
            case NodeType::String:
            case NodeType::Number:
            case NodeType::Nil:
            case NodeType::Dot: {
                // Literals, nil and dot have no fields to select by this syntax, so "nil.A" is
                // refused while parsing.
                std::string q;
                append_quoted(q, node->str());
                error("unexpected . after term " + q);
            }
            default: {
                // What remains is a function name or a parenthesized pipeline, whose result is
                // known at execution only, so the fields are kept in a node around it.
                auto chain = std::make_unique<ChainNode>(chain_pos, chain_line, std::move(node));
                chain->fields = std::move(fields);
                return chain;
            }
        }
    }

    NodePtr term() {
        const Token& t = next_non_space();
        switch (t.type) {
            case Tok::Identifier: {
                auto id = std::make_unique<IdentifierNode>(t.pos, t.line, t.text);
                // The caller's functions are looked up before the builtins, so an entry named
                // "len" replaces the builtin. A name found in neither fails here instead of at
                // execution. The node keeps the address of the map entry.
                if (auto it = funcs_.find(t.text); it != funcs_.end()) {
                    id->func = &it->second;
                } else {
                    id->builtin = builtin_named(t.text);
                    if (id->builtin == Builtin::None) {
                        error("function \"" + t.text + "\" not defined");
                    }
                }
                return id;
            }
            case Tok::Dot:
                return std::make_unique<DotNode>(t.pos, t.line);
            case Tok::Nil:
                return std::make_unique<NilNode>(t.pos, t.line);
            case Tok::Variable: {
                int slot = find_var(t.text);
                if (slot < 0) {
                    error("undefined variable \"" + t.text + "\"");
                }
                auto v = std::make_unique<VariableNode>(t.pos, t.line, t.text);
                v->slot = slot;
                return v;
            }
            case Tok::Field: {
                auto f = std::make_unique<FieldNode>(t.pos, t.line);
                f->fields.emplace_back(t.text.substr(1));
                return f;
            }
            case Tok::Bool:
                return std::make_unique<BoolNode>(t.pos, t.line, t.text == "true");
            case Tok::CharConstant:
            case Tok::Number: {
                Value v;
                if (!parse_number(t.text, t.type, v)) {
                    error(t.type == Tok::CharConstant ? "malformed character constant: " + t.text
                                                      : "illegal number syntax: \"" + t.text + "\"");
                }
                return std::make_unique<NumberNode>(t.pos, t.line, t.text, std::move(v));
            }
            case Tok::LeftParen:
                // Recurses with the closing parenthesis as the end token. Variables declared
                // inside stay in scope until the enclosing control structure or tree ends.
                return pipeline("parenthesized pipeline", Tok::RightParen);
            case Tok::String:
            case Tok::RawString: {
                std::string s = unquote(t);
                return std::make_unique<StringNode>(t.pos, t.line, t.text, Value(std::move(s)));
            }
            default:
                // Not the start of a term: the token goes back and command() decides whether it is
                // a legal end or an error.
                backup();
                return nullptr;
        }
    }

    std::string_view name_;
    std::shared_ptr<const std::string> source_;
    const FuncMap& funcs_;
    // Filled once in the constructor and not changed after, so the references that next() and
    // peek() return stay valid while more tokens are read.
    std::vector<Token> toks_;
    size_t idx_ = 0;
    int line_ = 1;
    // Names in scope, indexed by slot. Slot 0 is "$" in each tree.
    std::vector<std::string> vars_{"$"};
    // Highest size vars_ has reached in the current tree; it is stored in the tree as the number
    // of slots it needs.
    int max_vars_ = 1;
    int range_depth_ = 0;
    Tok end_kind_ = Tok::End;
    std::string end_word_;
    // The keyword after the latest {{else}}, If or With, or Eof for a plain one.
    Tok else_chain_ = Tok::Eof;
    std::vector<std::unique_ptr<Tree>> trees_;
};

}  // namespace

// Returns Builtin::None for an unknown name, which term() reports as an undefined function.
Builtin builtin_named(std::string_view name) {
    static constexpr std::pair<std::string_view, Builtin> kTable[] = {
        {"and", Builtin::And},     {"or", Builtin::Or},         {"not", Builtin::Not},
        {"len", Builtin::Len},     {"index", Builtin::Index},   {"slice", Builtin::Slice},
        {"print", Builtin::Print}, {"printf", Builtin::Printf}, {"println", Builtin::Println},
        {"html", Builtin::Html},   {"js", Builtin::Js},         {"urlquery", Builtin::Urlquery},
        {"eq", Builtin::Eq},       {"ne", Builtin::Ne},         {"lt", Builtin::Lt},
        {"le", Builtin::Le},       {"gt", Builtin::Gt},         {"ge", Builtin::Ge},
    };
    for (const auto& [n, b] : kTable) {
        if (n == name) {
            return b;
        }
    }
    return Builtin::None;
}

Result parse(std::string_view name, std::string_view text, const FuncMap& funcs) {
    // Only parse failures become a result here; another exception, such as one for lack of memory,
    // passes through to the caller.
    try {
        Parser p(name, text, funcs);
        return p.run();
    } catch (const Failure& f) {
        return base::Fail(Error{f.message});
    }
}

}  // namespace tmpl::parse
