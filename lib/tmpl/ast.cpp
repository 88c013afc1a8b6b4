/*
 * Turns parse trees back into template syntax, copies them deeply and works out where a node
 * stands in its source for error messages. The write methods all append to one string passed down
 * the tree, and parent nodes add the punctuation around their children, so one call gives the text
 * of a whole subtree. The copy constructors serve the clone methods of the nodes: they clone child
 * by child, so a copied tree can be rewritten while the original stays as it was.
 */
#include "tmpl/ast.h"

#include "tmpl/print.h"

namespace tmpl::ast {

namespace {

void write_fields(const std::vector<Name>& fields, std::string& out) {
    for (const auto& f : fields) {
        out += '.';
        out += f.text;
    }
}

// A pipeline used as an operand gets its parentheses back. Without them the argument in len (.A |
// html) would read as the end of one command and the start of the next.
void write_arg(const Node& n, std::string& out) {
    if (n.type == NodeType::Pipe) {
        out += '(';
        n.write(out);
        out += ')';
    } else {
        n.write(out);
    }
}

// Recurses into nested lists and stops at the first non-blank character or at a node of another
// type, so even an action that only declares a variable makes the list non-empty. A list without
// nodes is empty.
bool empty_list(const ListNode& l) {
    for (const auto& n : l.nodes) {
        if (n->type == NodeType::List) {
            if (!empty_list(static_cast<const ListNode&>(*n))) {
                return false;
            }
        } else if (n->type == NodeType::Text) {
            for (char c : static_cast<const TextNode&>(*n).text) {
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    return false;
                }
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

ListNode::ListNode(const ListNode& o) : Node(o) {
    nodes.reserve(o.nodes.size());
    for (const auto& n : o.nodes) {
        nodes.push_back(n->clone());
    }
}

void ListNode::write(std::string& out) const {
    for (const auto& n : nodes) {
        n->write(out);
    }
}

void TextNode::write(std::string& out) const {
    out += text;
}

void VariableNode::write(std::string& out) const {
    out += name;
    write_fields(fields, out);
}

void IdentifierNode::write(std::string& out) const {
    out += ident;
}
void DotNode::write(std::string& out) const {
    out += '.';
}
void NilNode::write(std::string& out) const {
    out += "nil";
}
void FieldNode::write(std::string& out) const {
    write_fields(fields, out);
}

void ChainNode::write(std::string& out) const {
    write_arg(*node, out);
    write_fields(fields, out);
}

void BoolNode::write(std::string& out) const {
    out += value ? "true" : "false";
}
void NumberNode::write(std::string& out) const {
    out += text;
}
void StringNode::write(std::string& out) const {
    out += quoted;
}

CommandNode::CommandNode(const CommandNode& o) : Node(o) {
    args.reserve(o.args.size());
    for (const auto& a : o.args) {
        args.push_back(a->clone());
    }
}

void CommandNode::write(std::string& out) const {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        write_arg(*args[i], out);
    }
}

PipeNode::PipeNode(const PipeNode& o) : Node(o), is_assign(o.is_assign) {
    for (const auto& d : o.decl) {
        decl.push_back(clone_as(*d));
    }
    for (const auto& c : o.cmds) {
        cmds.push_back(clone_as(*c));
    }
}

void PipeNode::write(std::string& out) const {
    if (!decl.empty()) {
        for (size_t i = 0; i < decl.size(); ++i) {
            if (i > 0) {
                out += ", ";
            }
            decl[i]->write(out);
        }
        out += is_assign ? " = " : " := ";
    }
    for (size_t i = 0; i < cmds.size(); ++i) {
        if (i > 0) {
            out += " | ";
        }
        cmds[i]->write(out);
    }
}

void ActionNode::write(std::string& out) const {
    out += "{{";
    pipe->write(out);
    out += "}}";
}

void BranchNode::write(std::string& out) const {
    // A nested branch in the else list is written in its long form: {{else if .B}} comes out as
    // {{else}}{{if .B}}...{{end}}{{end}}.
    const char* name = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
    out += "{{";
    out += name;
    out += ' ';
    pipe->write(out);
    out += "}}";
    list->write(out);
    if (else_list) {
        out += "{{else}}";
        else_list->write(out);
    }
    out += "{{end}}";
}

void TemplateNode::write(std::string& out) const {
    out += "{{template ";
    append_quoted(out, name);
    if (pipe) {
        out += ' ';
        pipe->write(out);
    }
    out += "}}";
}

void BreakNode::write(std::string& out) const {
    out += "{{break}}";
}
void ContinueNode::write(std::string& out) const {
    out += "{{continue}}";
}

std::unique_ptr<Tree> Tree::clone() const {
    auto t = std::make_unique<Tree>();
    t->name = name;
    t->parse_name = parse_name;
    // The text is shared rather than copied; the cloned nodes keep their positions, which still
    // refer to it.
    t->source = source;
    t->root = clone_ptr(root);
    t->max_vars = max_vars;
    return t;
}

std::string Tree::location(const Node& n) const {
    size_t col = n.pos;
    if (source && n.pos <= source->size()) {
        // The search starts one byte before the node, so a node that begins at a newline belongs
        // to the line it ends. In "ab\ncd" position 4 finds the newline at 2 and gives column 4 -
        // 2 - 1 = 1: columns are 0-based byte counts. On the first line, or without a usable
        // source, the column is the plain offset.
        size_t nl = source->rfind('\n', n.pos == 0 ? 0 : n.pos - 1);
        if (n.pos > 0 && nl != std::string::npos) {
            col = n.pos - nl - 1;
        }
    }
    return parse_name + ":" + std::to_string(n.line) + ":" + std::to_string(col);
}

bool Tree::is_empty() const {
    return !root || empty_list(*root);
}

TreeSet TreeSet::clone() const {
    TreeSet s;
    for (const auto& [name, t] : trees) {
        s.trees.emplace(name, t->clone());
    }
    return s;
}

std::unique_ptr<CommandNode> make_escaper_command(std::string name, EscaperFn fn, size_t pos, int line) {
    auto id = std::make_unique<IdentifierNode>(pos, line, std::move(name));
    id->escaper = fn;
    auto cmd = std::make_unique<CommandNode>(pos, line);
    cmd->args.push_back(std::move(id));
    return cmd;
}

}  // namespace tmpl::ast
