#pragma once

// Parse trees of templates. Nodes are plain structs with public members so that
// passes over the trees (the contextual escaper) can walk, clone and rewrite them
// before the set is first executed.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/func.h"
#include "tmpl/value.h"

namespace tmpl::ast {

enum class NodeType : uint8_t {
    Text,
    Action,
    If,
    Range,
    With,
    Template,
    Break,
    Continue,
    List,
    Pipe,
    Command,
    Identifier,
    Variable,
    Dot,
    Nil,
    Field,
    Chain,
    Bool,
    Number,
    String,
};

// Functions the engine knows by itself; a function map entry of the same name wins.
enum class Builtin : uint8_t {
    None,
    And,
    Or,
    Not,
    Len,
    Index,
    Slice,
    Print,
    Printf,
    Println,
    Html,
    Js,
    Urlquery,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
    NodeType type;
    size_t pos;  // byte offset in the text the tree was parsed from
    int line;    // 1-based line of pos

    Node(NodeType t, size_t p, int l) : type(t), pos(p), line(l) {}
    Node(const Node&) = default;
    Node& operator=(const Node&) = delete;
    virtual ~Node() = default;
    virtual NodePtr clone() const = 0;
    // The node in template syntax, as error messages quote it.
    virtual void write(std::string& out) const = 0;
    std::string str() const {
        std::string s;
        write(s);
        return s;
    }
};

template <class T>
std::unique_ptr<T> clone_as(const T& n) {
    return std::unique_ptr<T>(static_cast<T*>(n.clone().release()));
}
template <class T>
std::unique_ptr<T> clone_ptr(const std::unique_ptr<T>& n) {
    return n ? clone_as(*n) : nullptr;
}

struct ListNode final : Node {
    std::vector<NodePtr> nodes;

    ListNode(size_t p, int l) : Node(NodeType::List, p, l) {}
    ListNode(const ListNode& o);
    NodePtr clone() const override { return std::make_unique<ListNode>(*this); }
    void write(std::string& out) const override;
};

struct TextNode final : Node {
    std::string text;

    TextNode(size_t p, int l, std::string t) : Node(NodeType::Text, p, l), text(std::move(t)) {}
    NodePtr clone() const override { return std::make_unique<TextNode>(*this); }
    void write(std::string& out) const override;
};

// Where a name was found in a record type, so that later lookups on that type
// skip the search. A promoted field is read through `embed`, the type's first
// embedded field, when that holds a record of type `inner`.
struct FieldSlot {
    RecordTypePtr type;
    RecordTypePtr inner;  // null for a direct field
    uint32_t embed = 0;
    uint32_t index = 0;  // in `type`'s fields, or in `inner`'s for a promoted field
};

// A name and its precomputed hash, for field and key lookups.
struct Name {
    std::string text;
    size_t hash;
    // The slot of the first record type the name was looked up in. Set once, by
    // whichever executing thread gets there first; the types it holds stay alive
    // with it, so comparing their addresses is safe.
    mutable std::atomic<const FieldSlot*> slot{nullptr};

    explicit Name(std::string t) : text(std::move(t)), hash(name_hash(text)) {}
    Name(const Name& o) : text(o.text), hash(o.hash) {}
    Name(Name&& o) noexcept : text(std::move(o.text)), hash(o.hash), slot(o.slot.exchange(nullptr)) {}
    Name& operator=(const Name&) = delete;
    ~Name() { delete slot.load(std::memory_order_acquire); }
};

// $x or $x.Field.Chain. `slot` is the variable's position on the execution stack.
struct VariableNode final : Node {
    std::string name;          // "$x"
    std::vector<Name> fields;  // following field names
    int slot = 0;

    VariableNode(size_t p, int l, std::string n) : Node(NodeType::Variable, p, l), name(std::move(n)) {}
    NodePtr clone() const override { return std::make_unique<VariableNode>(*this); }
    void write(std::string& out) const override;
};

struct IdentifierNode final : Node {
    std::string ident;
    // Resolved at parse time from the function map or the builtins, or set by the escaper.
    Builtin builtin = Builtin::None;
    const Function* func = nullptr;
    EscaperFn escaper = nullptr;

    IdentifierNode(size_t p, int l, std::string i) : Node(NodeType::Identifier, p, l), ident(std::move(i)) {}
    NodePtr clone() const override { return std::make_unique<IdentifierNode>(*this); }
    void write(std::string& out) const override;
};

struct DotNode final : Node {
    DotNode(size_t p, int l) : Node(NodeType::Dot, p, l) {}
    NodePtr clone() const override { return std::make_unique<DotNode>(*this); }
    void write(std::string& out) const override;
};

struct NilNode final : Node {
    NilNode(size_t p, int l) : Node(NodeType::Nil, p, l) {}
    NodePtr clone() const override { return std::make_unique<NilNode>(*this); }
    void write(std::string& out) const override;
};

// .Field.Chain on dot.
struct FieldNode final : Node {
    std::vector<Name> fields;

    FieldNode(size_t p, int l) : Node(NodeType::Field, p, l) {}
    NodePtr clone() const override { return std::make_unique<FieldNode>(*this); }
    void write(std::string& out) const override;
};

// (pipeline).Field.Chain, or fields on another operand.
struct ChainNode final : Node {
    NodePtr node;
    std::vector<Name> fields;

    ChainNode(size_t p, int l, NodePtr n) : Node(NodeType::Chain, p, l), node(std::move(n)) {}
    ChainNode(const ChainNode& o) : Node(o), node(o.node->clone()), fields(o.fields) {}
    NodePtr clone() const override { return std::make_unique<ChainNode>(*this); }
    void write(std::string& out) const override;
};

struct BoolNode final : Node {
    bool value;

    BoolNode(size_t p, int l, bool v) : Node(NodeType::Bool, p, l), value(v) {}
    NodePtr clone() const override { return std::make_unique<BoolNode>(*this); }
    void write(std::string& out) const override;
};

// A number literal as written, with the value it has as an argument (int or
// float; no value for an integer that does not fit 64 bits).
struct NumberNode final : Node {
    std::string text;
    Value value;

    NumberNode(size_t p, int l, std::string t, Value v)
        : Node(NodeType::Number, p, l), text(std::move(t)), value(std::move(v)) {}
    NodePtr clone() const override { return std::make_unique<NumberNode>(*this); }
    void write(std::string& out) const override;
};

struct StringNode final : Node {
    std::string quoted;  // as written
    Value value;         // the unquoted string

    StringNode(size_t p, int l, std::string q, Value v)
        : Node(NodeType::String, p, l), quoted(std::move(q)), value(std::move(v)) {}
    NodePtr clone() const override { return std::make_unique<StringNode>(*this); }
    void write(std::string& out) const override;
    const std::string& text() const { return value.as_string(); }
};

// One command of a pipeline: an operand and its arguments.
struct CommandNode final : Node {
    std::vector<NodePtr> args;

    CommandNode(size_t p, int l) : Node(NodeType::Command, p, l) {}
    CommandNode(const CommandNode& o);
    NodePtr clone() const override { return std::make_unique<CommandNode>(*this); }
    void write(std::string& out) const override;
};

struct PipeNode final : Node {
    bool is_assign = false;  // "=" rather than ":="
    std::vector<std::unique_ptr<VariableNode>> decl;
    std::vector<std::unique_ptr<CommandNode>> cmds;

    PipeNode(size_t p, int l) : Node(NodeType::Pipe, p, l) {}
    PipeNode(const PipeNode& o);
    NodePtr clone() const override { return std::make_unique<PipeNode>(*this); }
    void write(std::string& out) const override;
};

// {{pipeline}}: prints the pipeline's value unless it only declares or assigns.
struct ActionNode final : Node {
    std::unique_ptr<PipeNode> pipe;

    ActionNode(size_t p, int l, std::unique_ptr<PipeNode> pp)
        : Node(NodeType::Action, p, l), pipe(std::move(pp)) {}
    ActionNode(const ActionNode& o) : Node(o), pipe(clone_ptr(o.pipe)) {}
    NodePtr clone() const override { return std::make_unique<ActionNode>(*this); }
    void write(std::string& out) const override;
};

// {{if}}, {{range}} and {{with}}; `else_list` may be null. An {{else if}} or
// {{else with}} is a single nested branch node in `else_list`.
struct BranchNode final : Node {
    std::unique_ptr<PipeNode> pipe;
    std::unique_ptr<ListNode> list;
    std::unique_ptr<ListNode> else_list;

    BranchNode(NodeType t, size_t p, int l) : Node(t, p, l) {}
    BranchNode(const BranchNode& o)
        : Node(o), pipe(clone_ptr(o.pipe)), list(clone_ptr(o.list)), else_list(clone_ptr(o.else_list)) {}
    NodePtr clone() const override { return std::make_unique<BranchNode>(*this); }
    void write(std::string& out) const override;
};

// {{template "name" pipeline}}; `pipe` may be null.
struct TemplateNode final : Node {
    std::string name;
    std::unique_ptr<PipeNode> pipe;

    TemplateNode(size_t p, int l, std::string n) : Node(NodeType::Template, p, l), name(std::move(n)) {}
    TemplateNode(const TemplateNode& o) : Node(o), name(o.name), pipe(clone_ptr(o.pipe)) {}
    NodePtr clone() const override { return std::make_unique<TemplateNode>(*this); }
    void write(std::string& out) const override;
};

struct BreakNode final : Node {
    BreakNode(size_t p, int l) : Node(NodeType::Break, p, l) {}
    NodePtr clone() const override { return std::make_unique<BreakNode>(*this); }
    void write(std::string& out) const override;
};

struct ContinueNode final : Node {
    ContinueNode(size_t p, int l) : Node(NodeType::Continue, p, l) {}
    NodePtr clone() const override { return std::make_unique<ContinueNode>(*this); }
    void write(std::string& out) const override;
};

// One named template.
struct Tree {
    std::string name;        // the template's name
    std::string parse_name;  // the top-level template (file) it was parsed from, for errors
    std::shared_ptr<const std::string> source;  // the text positions refer to
    std::unique_ptr<ListNode> root;
    int max_vars = 1;  // deepest variable stack, $ included

    std::unique_ptr<Tree> clone() const;
    // "page.html:12:5" for a node of this tree.
    std::string location(const Node& n) const;
    // Only spaces and definitions: such a tree does not replace a non-empty one.
    bool is_empty() const;
};

// A set of named trees.
struct TreeSet {
    std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;

    Tree* find(std::string_view name) {
        auto it = trees.find(name);
        return it == trees.end() ? nullptr : it->second.get();
    }
    const Tree* find(std::string_view name) const {
        auto it = trees.find(name);
        return it == trees.end() ? nullptr : it->second.get();
    }
    void add(std::unique_ptr<Tree> t) {
        std::string n = t->name;
        trees[n] = std::move(t);
    }
    TreeSet clone() const;
};

// An escaping command to append to a pipeline: `name` is how errors and the
// tree printer show it.
std::unique_ptr<CommandNode> make_escaper_command(std::string name, EscaperFn fn, size_t pos, int line);

}  // namespace tmpl::ast
