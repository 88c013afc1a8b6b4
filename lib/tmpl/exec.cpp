/*
 * Runs a parsed template tree against data and appends the result to a string. execute creates a
 * State whose run method walks the tree. walk dispatches on the node type, and pipelines descend
 * through eval_pipeline, eval_command and eval_arg to fields, functions and builtins. A lone
 * operand can skip that descent through lookup, which yields a pointer instead of a copy. Nested
 * template calls keep their variables in one shared vector addressed from base_, and node_ follows
 * the evaluation so that an error can name its place. Errors travel as a thrown Failure, which
 * execute turns into a result.
 */
#include "tmpl/exec.h"

#include <boost/container/small_vector.hpp>

#include "tmpl/print.h"

namespace tmpl::exec {

using namespace tmpl::ast;
using K = Value::Kind;

namespace {

// Template calls nest at most this deep; deeper recursion is an error, not a crash.
constexpr int kMaxDepth = 1000;

// Thrown by State::fail with the finished message, position included, and caught in execute.
struct Failure {
    std::string message;
};

using Args = boost::container::small_vector<Value, 4>;

// Tells an enclosing list how its child ended. walk_list passes anything but Normal upwards, until
// walk_range ends the loop on Break or moves to the next element on Continue.
enum class Flow { Normal, Break, Continue };

// The spelling used in error messages. None has no name and gives an empty string.
const char* builtin_name(Builtin b) {
    switch (b) {
        case Builtin::And:
            return "and";
        case Builtin::Or:
            return "or";
        case Builtin::Not:
            return "not";
        case Builtin::Len:
            return "len";
        case Builtin::Index:
            return "index";
        case Builtin::Slice:
            return "slice";
        case Builtin::Print:
            return "print";
        case Builtin::Printf:
            return "printf";
        case Builtin::Println:
            return "println";
        case Builtin::Html:
            return "html";
        case Builtin::Js:
            return "js";
        case Builtin::Urlquery:
            return "urlquery";
        case Builtin::Eq:
            return "eq";
        case Builtin::Ne:
            return "ne";
        case Builtin::Lt:
            return "lt";
        case Builtin::Le:
            return "le";
        case Builtin::Gt:
            return "gt";
        case Builtin::Ge:
            return "ge";
        case Builtin::None:
            break;
    }
    return "";
}

std::string sprint_v(const Value& v) {
    std::string s;
    append_value(s, v);
    return s;
}

// Function arguments see a missing value as nil.
Value as_arg(Value v) {
    // Missing and nil are different states during evaluation: a field of a missing value is
    // quietly missing again, while a field of nil is an error.
    if (v.is_missing()) {
        return Value();
    }
    return v;
}

// Opens one level of optional. An empty optional comes back as it is, so callers still have to
// check for nil. The reference points into `v` and lives no longer than it.
const Value& deref(const Value& v) {
    if (v.kind() == K::Optional && v.optional_value() != nullptr) {
        return *v.optional_value();
    }
    return v;
}

bool is_basic(K k) {
    return k == K::Bool || k == K::Int || k == K::Float || k == K::String;
}

// Builtin comparisons; an error is the text that follows "error calling".
using Compared = base::Result<bool, std::string>;

// Compares for eq and ne after opening one level of optional on each side.
Compared basic_equal(const Value& a, const Value& b) {
    const Value& x = deref(a);
    const Value& y = deref(b);
    // Nil equals nil and nothing else, and comparing it with a value of another kind is false
    // rather than an error.
    if (x.is_nil() || y.is_nil()) {
        return x.is_nil() && y.is_nil();
    }
    if (is_basic(x.kind()) && is_basic(y.kind())) {
        // No conversion between kinds: comparing the integer 1 with the float 1.0 is an error, not
        // true or false.
        if (x.kind() != y.kind()) {
            return base::Fail(std::string("incompatible types for comparison"));
        }
        // The result is read without a check, which relies on equal succeeding for two values of
        // the same basic kind.
        return *equal(x, y);
    }
    // For other kinds equal may refuse, and the message then shows the first operand and its type.
    auto e = equal(x, y);
    if (!e) {
        std::string s;
        append_sprintf(s, "%s", std::span<const Value>(&x, 1));
        return base::Fail("non-comparable type " + s + ": " + type_name(x));
    }
    return *e;
}

// The single ordering test behind lt, le, gt and ge. It accepts integers, floats and strings, and
// both sides must be of the same kind.
Compared basic_less(const Value& a, const Value& b) {
    const Value& x = deref(a);
    const Value& y = deref(b);
    auto ordered = [](K k) { return k == K::Int || k == K::Float || k == K::String; };
    if (!ordered(x.kind()) || !ordered(y.kind())) {
        return base::Fail(std::string("invalid type for comparison"));
    }
    if (x.kind() != y.kind()) {
        return base::Fail(std::string("incompatible types for comparison"));
    }
    switch (x.kind()) {
        case K::Int:
            return x.as_int() < y.as_int();
        case K::Float:
            return x.as_float() < y.as_float();
        // Only strings are left after the checks above; they are ordered byte by byte.
        default:
            return x.as_string() < y.as_string();
    }
}

// The slot to remember for `name` in `rec`, where the search found `f`; empty
// when a promoted field came from anywhere but the first embedded record.
std::optional<FieldSlot> slot_of(const Value& rec, const Name& name, const Value* f) {
    const RecordType& type = rec.record_type();
    const auto fields = rec.record_fields();
    // The record's own field comes first and hides any promoted one; a null inner type in the slot
    // marks this direct case.
    if (int i = type.find(name.text, name.hash); i >= 0) {
        return FieldSlot{rec.record_type_ptr(), nullptr, 0, static_cast<uint32_t>(i)};
    }
    for (size_t e = 0; e < type.size(); ++e) {
        if (!type.embedded(e)) {
            continue;
        }
        // Only through the first embedded record: behind a later one, an earlier one
        // could hold the name in another record of this type.
        const Value& inner = deref(fields[e]);
        // The first embedded record is absent here, so there is no inner type to remember and the
        // next lookup has to search again.
        if (inner.kind() != K::Record) {
            return std::nullopt;
        }
        const int j = inner.record_type().find(name.text, name.hash);
        // Comparing addresses makes sure the slot leads to the very field the search returned, and
        // not to another of the same name.
        if (j < 0 || &inner.record_fields()[static_cast<size_t>(j)] != f) {
            return std::nullopt;
        }
        return FieldSlot{rec.record_type_ptr(), inner.record_type_ptr(), static_cast<uint32_t>(e),
                         static_cast<uint32_t>(j)};
    }
    return std::nullopt;
}

// A record field by name, promoted fields included, or nullptr. The name's slot
// answers for the record type it holds without a search.
const Value* record_field(const Value& rec, const Name& name) {
    const FieldSlot* s = name.slot.load(std::memory_order_acquire);
    if (s != nullptr && s->type.get() == &rec.record_type()) {
        const auto fields = rec.record_fields();
        if (!s->inner) {
            return &fields[s->index];
        }
        const Value& inner = deref(fields[s->embed]);
        // The outer type does not settle what the embedded field holds in this record. If it is
        // absent or of another type, the remembered index means nothing and the search below
        // decides.
        if (inner.kind() == K::Record && &inner.record_type() == s->inner.get()) {
            return &inner.record_fields()[s->index];
        }
    }
    const Value* f = rec.field(name.text, name.hash);
    // A slot is filled once and not replaced here. A name used on several record types keeps the
    // first one remembered and searches for the others.
    if (f != nullptr && s == nullptr) {
        if (auto found = slot_of(rec, name, f)) {
            auto* fresh = new FieldSlot(std::move(*found));
            const FieldSlot* expected = nullptr;
            // Another thread may have stored its slot in the meantime. That one stays, as readers
            // may already be using it, and this thread frees its own.
            if (!name.slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
                delete fresh;
            }
        }
    }
    return f;
}

// The state of one execution. It refers to the tree set and the output without owning them, so
// both must outlive it.
class State {
  public:
    State(const TreeSet& set, std::string& out) : set_(set), out_(out) {}

    void run(const Tree& tree, const Value& data) {
        tree_ = &tree;
        // Slot 0 is written right below, so max_vars must be at least 1. The tree must also have a
        // root, which is not checked here.
        vars_.resize(static_cast<size_t>(tree.max_vars));
        // Nil data is no value at all, as for the result of any command.
        const Value dot = dig(data);
        vars_[0] = dot;
        walk_list(dot, *tree.root);
    }

    // The position is computed by tree_ from node_, so the two have to belong together. Before any
    // node is set the message carries just the template name, as in "template: page: ..." for a
    // template called page.
    std::string fail_text(const std::string& msg) const {
        if (node_ == nullptr) {
            return "template: " + tree_->name + ": " + msg;
        }
        const std::string ctx = node_->str();
        return "template: " + tree_->location(*node_) + ": executing \"" + tree_->name + "\" at <" + ctx +
               ">: " + msg;
    }

  private:
    // Never returns, so code after a call can rely on the condition it tested.
    [[noreturn]] void fail(const std::string& msg) { throw Failure{fail_text(msg)}; }

    // Slots count from the current template's frame. The reference becomes invalid when a template
    // call resizes vars_, so it should not be kept across a walk.
    Value& var(int slot) { return vars_[base_ + static_cast<size_t>(slot)]; }

    Flow walk_list(const Value& dot, const ListNode& list) {
        for (const auto& n : list.nodes) {
            if (n->type == NodeType::Text) {
                // Half the nodes of a page: written here, without a call.
                out_ += static_cast<const TextNode&>(*n).text;
                continue;
            }
            Flow f = walk(dot, *n);
            // The remaining nodes are skipped: a break or continue ends each list on the way up to
            // its loop.
            if (f != Flow::Normal) {
                return f;
            }
        }
        return Flow::Normal;
    }

    Flow walk(const Value& dot, const Node& n) {
        switch (n.type) {
            case NodeType::Text:
                out_ += static_cast<const TextNode&>(n).text;
                return Flow::Normal;
            case NodeType::Action:
                walk_action(dot, static_cast<const ActionNode&>(n));
                return Flow::Normal;
            case NodeType::If:
            case NodeType::With: {
                const auto& b = static_cast<const BranchNode&>(n);
                // Shortcut for a plain condition such as {{if .A}}, which needs no copy of the
                // value. A declaration has to go through eval_pipeline, which assigns it.
                if (b.pipe->decl.empty() && b.pipe->cmds.size() == 1) {
                    // A null pointer does not mean false, just that the full evaluation below must
                    // decide; it handles nil and reports errors.
                    if (const Value* v = lookup(dot, *b.pipe->cmds[0])) {
                        if (v->truthy()) {
                            if (n.type == NodeType::With) {
                                // A copy: the body may assign the variable that holds the value.
                                const Value held = *v;
                                return walk_list(held, *b.list);
                            }
                            return walk_list(dot, *b.list);
                        }
                        return b.else_list ? walk_list(dot, *b.else_list) : Flow::Normal;
                    }
                }
                Value v = eval_pipeline(dot, *b.pipe);
                if (v.truthy()) {
                    if (n.type == NodeType::With) {
                        // With makes the value the new dot for its body, while its else branch
                        // keeps the old dot.
                        return walk_list(v, *b.list);
                    }
                    return walk_list(dot, *b.list);
                }
                if (b.else_list) {
                    return walk_list(dot, *b.else_list);
                }
                return Flow::Normal;
            }
            case NodeType::Range:
                walk_range(dot, static_cast<const BranchNode&>(n));
                return Flow::Normal;
            case NodeType::Template:
                walk_template(dot, static_cast<const TemplateNode&>(n));
                return Flow::Normal;
            case NodeType::Break:
                return Flow::Break;
            case NodeType::Continue:
                return Flow::Continue;
            case NodeType::List:
                return walk_list(dot, static_cast<const ListNode&>(n));
            default:
                node_ = &n;
                fail("unknown node");
        }
    }

    // The value a lone operand (., .A.B, $x, $x.A) names, found without copies, or
    // nullptr for anything else and for anything that is not a plain value held
    // by the data (nil, a missing key, a method, an error): those take the full
    // evaluation. Leaves node_ where that evaluation would.
    const Value* lookup(const Value& dot, const CommandNode& c) {
        // More than one argument means a call or an error, and neither can be answered by a
        // pointer.
        if (c.args.size() != 1) {
            return nullptr;
        }
        const Node& n = *c.args[0];
        const Value* v = nullptr;
        const std::vector<Name>* fields = nullptr;
        switch (n.type) {
            case NodeType::Dot:
                v = &dot;
                break;
            case NodeType::Field:
                v = &dot;
                fields = &static_cast<const FieldNode&>(n).fields;
                break;
            case NodeType::Variable:
                // Points into vars_ and holds only until that variable is assigned or the vector
                // is resized.
                v = &var(static_cast<const VariableNode&>(n).slot);
                fields = &static_cast<const VariableNode&>(n).fields;
                break;
            default:
                return nullptr;
        }
        if (fields != nullptr) {
            for (const Name& name : *fields) {
                // Opens one level of optional at each step. A value that is neither record nor
                // map, such as a time with methods, is left to eval_field.
                const Value& r = deref(*v);
                if (r.kind() == K::Record) {
                    v = record_field(r, name);
                } else if (r.kind() == K::Map) {
                    v = r.as_map().find(name.text, name.hash);
                } else {
                    return nullptr;
                }
                if (v == nullptr) {
                    return nullptr;
                }
            }
        }
        // Whether nil counts as missing or as an error depends on where it came from, so the full
        // evaluation handles it.
        if (v->is_nil()) {
            return nullptr;
        }
        node_ = &n;
        return v;
    }

    // Takes one of three routes: an operand piped into one escaper, any pipeline that ends in an
    // escaper, and everything else, whose value is printed as it is.
    void walk_action(const Value& dot, const ActionNode& a) {
        const PipeNode& p = *a.pipe;
        if (p.decl.empty() && p.cmds.size() == 2 && p.cmds[1]->args.size() == 1 &&
            p.cmds[1]->args[0]->type == NodeType::Identifier) {
            // {{.X | escaper}}: the escaper reads the value where it is held.
            const auto& id = static_cast<const IdentifierNode&>(*p.cmds[1]->args[0]);
            if (id.escaper != nullptr) {
                // If lookup gives nothing, control falls to the next route, which evaluates the
                // same command in full.
                if (const Value* v = lookup(dot, *p.cmds[0])) {
                    id.escaper(std::span<const Value>(v, 1), out_);
                    return;
                }
            }
        }
        if (p.decl.empty() && !p.cmds.empty()) {
            const CommandNode& last = *p.cmds.back();
            if (last.args[0]->type == NodeType::Identifier) {
                const auto& id = static_cast<const IdentifierNode&>(*last.args[0]);
                if (id.escaper != nullptr) {
                    // The escaper writes straight into the output.
                    Value prev;
                    bool has_prev = false;
                    // Runs all commands but the last, each receiving the result of the one before.
                    // In {{.A | printf "%d" | esc}}, where esc stands for an escaper, prev is
                    // first .A and then the formatted string.
                    for (size_t i = 0; i + 1 < p.cmds.size(); ++i) {
                        // The old prev is read during the call and replaced only after it returns,
                        // so one variable serves as both input and result.
                        prev = dig(eval_command(dot, *p.cmds[i], has_prev ? &prev : nullptr));
                        has_prev = true;
                    }
                    Args args;
                    // Index 0 is the escaper's own name. A piped value comes last, after any
                    // written arguments.
                    eval_args(dot, last, 1, has_prev ? &prev : nullptr, args);
                    id.escaper(std::span<const Value>(args.data(), args.size()), out_);
                    return;
                }
            }
        }
        Value v = eval_pipeline(dot, p);
        // A pipeline that declares or assigns a variable, such as {{$x := 1}}, prints nothing.
        if (p.decl.empty()) {
            append_action_value(out_, v);
        }
    }

    void walk_range(const Value& dot, const BranchNode& r) {
        node_ = r.pipe.get();
        // The value is held here for the whole loop, so the body may assign the variable it came
        // from without disturbing the iteration.
        Value v = eval_pipeline(dot, *r.pipe);
        // An empty optional is an error here, whereas a null or missing result below simply counts
        // as an empty collection.
        if (v.kind() == K::Optional) {
            if (v.optional_value() == nullptr) {
                fail("range can't iterate over <nil>");
            }
            v = *v.optional_value();
        }
        const auto& decl = r.pipe->decl;
        // A single loop variable receives the element; with two, the first gets the key or index
        // and the second the element. Both are set anew before each pass, so what the body assigns
        // to them does not carry over.
        auto iterate = [&](const Value& key, const Value& elem) -> bool {
            if (decl.size() == 1) {
                var(decl[0]->slot) = elem;
            } else if (decl.size() >= 2) {
                var(decl[0]->slot) = key;
                var(decl[1]->slot) = elem;
            }
            // Continue needs no test of its own: the body has already stopped, and the next
            // element follows as after a normal end.
            return walk_list(elem, *r.list) != Flow::Break;
        };
        bool any = false;
        switch (v.kind()) {
            case K::List: {
                const auto& items = v.as_list();
                for (size_t i = 0; i < items.size(); ++i) {
                    any = true;
                    if (!iterate(Value(static_cast<int64_t>(i)), items[i])) {
                        // Leaves the loop over the elements, not just the switch.
                        break;
                    }
                }
                break;
            }
            case K::Map: {
                const Map& m = v.as_map();
                // Maps are visited in sorted key order, which makes the output repeatable.
                for (size_t i : m.sorted_order()) {
                    any = true;
                    if (!iterate(Value(m.key_at(i)), m.value_at(i))) {
                        break;
                    }
                }
                break;
            }
            case K::Null:
            case K::Missing:
                break;
            default:
                fail("range can't iterate over " + sprint_v(v));
        }
        // The else branch runs when there was no element at all; a loop that broke off at its
        // first element has counted as run.
        if (!any && r.else_list) {
            walk_list(dot, *r.else_list);
        }
    }

    void walk_template(const Value& dot, const TemplateNode& t) {
        node_ = &t;
        const Tree* target = set_.find(t.name);
        // A name that is known but has no body is treated like an unknown one.
        if (target == nullptr || !target->root) {
            fail("template \"" + t.name + "\" not defined");
        }
        // The outermost tree runs at depth 0, so 1000 nested calls pass and the next one fails.
        // The check comes before the argument is evaluated.
        if (depth_ >= kMaxDepth) {
            fail("exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
        }
        // Evaluated before base_ moves, because the argument may name the caller's variables.
        // Without an argument the called template gets a missing dot, not the caller's.
        Value new_dot = t.pipe ? eval_pipeline(dot, *t.pipe) : Value::missing();
        const Tree* saved_tree = tree_;
        const size_t saved_base = base_;
        const size_t saved_size = vars_.size();
        // The new frame starts where the vector ends. With a caller at base 0 using 3 slots and a
        // callee needing 2, base_ becomes 3 and the size 5, and both return to 0 and 3 afterwards.
        base_ = saved_size;
        vars_.resize(saved_size + static_cast<size_t>(target->max_vars));
        // Slot 0 of each frame holds the data its template was called with, as run sets it for the
        // outermost one.
        vars_[base_] = new_dot;
        tree_ = target;
        ++depth_;
        // The returned flow is dropped, so a break in the called template cannot end a loop of the
        // caller.
        walk_list(new_dot, *target->root);
        // Nothing restores these members when a Failure passes through, as it ends the whole
        // execution.
        --depth_;
        tree_ = saved_tree;
        vars_.resize(saved_size);
        base_ = saved_base;
    }

    // A nil inside an interface is no value once it leaves a command.
    static Value dig(Value v) {
        if (v.is_null()) {
            return Value::missing();
        }
        return v;
    }

    Value eval_pipeline(const Value& dot, const PipeNode& p) {
        node_ = &p;
        Value v = Value::missing();
        bool first = true;
        for (const auto& c : p.cmds) {
            // The first command gets a null pointer, meaning nothing was piped in. That differs
            // from a piped value that happens to be missing, which still counts as an argument.
            v = dig(eval_command(dot, *c, first ? nullptr : &v));
            first = false;
        }
        for (const auto& d : p.decl) {
            // A negative slot stands for a name that was not resolved. The error comes after the
            // commands have run, so a failure in one of them is reported first, and it points at
            // the last argument of the last command.
            if (d->slot < 0) {
                node_ = p.cmds.empty() ? static_cast<const Node*>(&p) : p.cmds.back()->args.back().get();
                fail("undefined variable: " + d->name);
            }
            var(d->slot) = v;
        }
        return v;
    }

    // Index 0 of the arguments is the operand itself, so {{3 4}} is refused and so is a value
    // piped into a constant. The caller sets node_ beforehand for the message.
    void not_a_function(const CommandNode& c, const Value* final) {
        if (c.args.size() > 1 || final != nullptr) {
            fail("can't give argument to non-function " + c.args[0]->str());
        }
    }

    // Evaluates one command of a pipeline: the kind of its first argument decides whether the
    // others can be accepted. `final` is the piped value, or null for the first command.
    Value eval_command(const Value& dot, const CommandNode& c, const Value* final) {
        const Node& first = *c.args[0];
        switch (first.type) {
            case NodeType::Field: {
                const auto& f = static_cast<const FieldNode&>(first);
                // Dot is passed twice: as the start of the chain and as the context in which
                // arguments are evaluated.
                return eval_chain(dot, dot, dot_iface_, f, f.fields, &c, final);
            }
            case NodeType::Chain: {
                const auto& ch = static_cast<const ChainNode&>(first);
                if (ch.node->type == NodeType::Nil) {
                    node_ = &ch;
                    fail("indirection through explicit nil in " + ch.str());
                }
                // The part in front of the fields is evaluated as an argument, without the
                // command's arguments, which belong to the last field.
                Value base = eval_arg(dot, *ch.node);
                return eval_chain(dot, base, false, ch, ch.fields, &c, final);
            }
            case NodeType::Identifier:
                return eval_function(dot, static_cast<const IdentifierNode&>(first), c, final);
            case NodeType::Pipe:
                node_ = &first;
                not_a_function(c, final);
                // A parenthesised pipeline takes no arguments, but it runs in the same frame and
                // with the same dot.
                return eval_pipeline(dot, static_cast<const PipeNode&>(first));
            case NodeType::Variable: {
                const auto& v = static_cast<const VariableNode&>(first);
                node_ = &v;
                const Value& val = var(v.slot);
                if (v.fields.empty()) {
                    not_a_function(c, final);
                    return val;
                }
                Value base = val;
                return eval_chain(dot, base, false, v, v.fields, &c, final);
            }
            default:
                break;
        }
        node_ = &first;
        // Checked before the kinds below are told apart, so nil followed by an argument reports
        // the argument and not nil.
        not_a_function(c, final);
        switch (first.type) {
            case NodeType::Bool:
                return Value(static_cast<const BoolNode&>(first).value);
            case NodeType::Dot:
                return dot;
            case NodeType::Nil:
                fail("nil is not a command");
            case NodeType::Number:
                return number(static_cast<const NumberNode&>(first));
            case NodeType::String:
                return static_cast<const StringNode&>(first).value;
            default:
                fail("can't evaluate command " + first.str());
        }
    }

    Value number(const NumberNode& n) {
        // A missing value marks a literal that does not fit an integer. It is refused on
        // evaluation, so one in a branch that is not taken does no harm.
        if (n.value.is_missing()) {
            node_ = &n;
            fail(n.text + " overflows int");
        }
        return n.value;
    }

    // Evaluates an operand in argument position. It resembles eval_command but has no arguments to
    // hand on, and a literal nil is allowed here.
    Value eval_arg(const Value& dot, const Node& n) {
        node_ = &n;
        switch (n.type) {
            case NodeType::Dot:
                return dot;
            case NodeType::Nil:
                return Value();
            case NodeType::Field: {
                const auto& f = static_cast<const FieldNode&>(n);
                return eval_chain(dot, dot, dot_iface_, f, f.fields, nullptr, nullptr);
            }
            case NodeType::Variable: {
                const auto& v = static_cast<const VariableNode&>(n);
                if (v.fields.empty()) {
                    return var(v.slot);
                }
                Value base = var(v.slot);
                return eval_chain(dot, base, false, v, v.fields, nullptr, nullptr);
            }
            case NodeType::Pipe:
                return eval_pipeline(dot, static_cast<const PipeNode&>(n));
            case NodeType::Identifier: {
                // A function named as an argument is called without arguments of its own. The
                // empty command has not even the name at index 0, and the lone flag tells
                // eval_function so.
                CommandNode lone(n.pos, n.line);
                return eval_function(dot, static_cast<const IdentifierNode&>(n), lone, nullptr, true);
            }
            case NodeType::Chain: {
                const auto& ch = static_cast<const ChainNode&>(n);
                if (ch.node->type == NodeType::Nil) {
                    fail("indirection through explicit nil in " + ch.str());
                }
                Value base = eval_arg(dot, *ch.node);
                return eval_chain(dot, base, false, ch, ch.fields, nullptr, nullptr);
            }
            case NodeType::Bool:
                return Value(static_cast<const BoolNode&>(n).value);
            case NodeType::Number:
                return number(static_cast<const NumberNode&>(n));
            case NodeType::String:
                return static_cast<const StringNode&>(n).value;
            default:
                fail("can't handle " + n.str() + " as argument");
        }
    }

    // Walks `fields` from `receiver`; the last one receives the command's arguments.
    Value eval_chain(const Value& dot, Value receiver, bool iface, const Node& node,
                     const std::vector<Name>& fields, const CommandNode* cmd, const Value* final) {
        for (size_t i = 0; i < fields.size(); ++i) {
            const bool last = i + 1 == fields.size();
            // Only the last field may take arguments. In {{.Start.Format "2006"}}, Start is read
            // plainly and Format receives the string.
            receiver = eval_field(dot, fields[i], node, last ? cmd : nullptr, last ? final : nullptr,
                                  receiver, iface);
            // Remembers whether the value came out of a map, for the wording of an error at the
            // next field.
            iface = receiver_from_container_;
        }
        return receiver;
    }

    // A value taken from a map is reported as interface {}, because its static type would be that
    // and not the type it holds.
    std::string type_for_error(const Value& v, bool iface) const {
        return iface ? "interface {}" : type_name(v);
    }

    Value eval_field(const Value& dot, const Name& name, const Node& node, const CommandNode* cmd,
                     const Value* final, const Value& receiver, bool iface) {
        // Errors on a chain's fields point at the operand they hang from.
        if (node.type != NodeType::Chain) {
            node_ = &node;
        }
        // Cleared first, so that a flag left by an earlier field cannot leak into this one; the
        // map case alone sets it.
        receiver_from_container_ = false;
        const bool has_args = (cmd != nullptr && cmd->args.size() > 1) || final != nullptr;
        // Missing spreads along the chain: if a map lacks A, then .A.B is missing too, without an
        // error and without evaluating any arguments.
        if (receiver.is_missing()) {
            return Value::missing();
        }
        if (receiver.is_null()) {
            fail("nil pointer evaluating interface {}." + name.text);
        }
        const Value* r = &receiver;
        if (r->kind() == K::Optional) {
            r = r->optional_value();
            if (r == nullptr) {
                fail("nil pointer evaluating " + type_for_error(receiver, iface) + "." + name.text);
            }
        }
        switch (r->kind()) {
            case K::Record: {
                const Value* f = record_field(*r, name);
                // Leaves the switch for the common error at the end: an unknown field of a record
                // fails, while an absent map key is just missing.
                if (f == nullptr) {
                    break;
                }
                if (has_args) {
                    fail(name.text + " has arguments but cannot be invoked as function");
                }
                receiver_from_container_ = false;
                return *f;
            }
            case K::Map: {
                // Tested before the lookup, so arguments are refused even when the key is absent.
                if (has_args) {
                    fail(name.text + " is not a method but has arguments");
                }
                const Value* v = r->as_map().find(name.text, name.hash);
                receiver_from_container_ = true;
                return v ? *v : Value::missing();
            }
            case K::Time:
                // An empty result means no method of that name, and control goes on to the common
                // error. Wrong arguments throw from inside the call.
                if (auto m = time_method(dot, r->as_time(), name, node, cmd, final)) {
                    return *m;
                }
                break;
            default:
                break;
        }
        fail("can't evaluate field " + name.text + " in type " + type_for_error(receiver, iface));
    }

    std::optional<Value> time_method(const Value& dot, const Time& t, const Name& name, const Node& node,
                                     const CommandNode* cmd, const Value* final) {
        // The number of arguments the method takes, settled before any are evaluated, so an
        // unknown name costs no evaluation.
        int want = -1;
        if (name.text == "Format") {
            want = 1;
        } else if (name.text == "Year" || name.text == "Unix" || name.text == "String") {
            want = 0;
        } else {
            return std::nullopt;
        }
        Args args;
        if (cmd != nullptr) {
            eval_args(dot, *cmd, 1, final, args);
        } else if (final != nullptr) {
            args.push_back(*final);
        }
        // Evaluating the arguments has moved node_, so it is set back for errors about the method
        // itself.
        node_ = &node;
        if (static_cast<int>(args.size()) != want) {
            fail("wrong number of args for " + name.text + ": want " + std::to_string(want) + " got " +
                 std::to_string(args.size()));
        }
        if (name.text == "Format") {
            if (args[0].kind() != K::String) {
                fail("wrong type for value; expected string; got " + type_name(args[0]));
            }
            return Value(t.format(args[0].as_string()));
        }
        if (name.text == "Year") {
            return Value(t.year());
        }
        if (name.text == "Unix") {
            return Value(t.unix_seconds);
        }
        return Value(t.to_string());
    }

    // Arguments from cmd.args[from..], then the piped value.
    void eval_args(const Value& dot, const CommandNode& cmd, size_t from, const Value* final, Args& out) {
        // The caller chooses where to start, usually 1 to step over the function or method.
        // Results are appended in written order, and `out` is not cleared.
        for (size_t i = from; i < cmd.args.size(); ++i) {
            out.push_back(as_arg(eval_arg(dot, *cmd.args[i])));
        }
        if (final != nullptr) {
            out.push_back(as_arg(*final));
        }
    }

    // Reports at the function's name rather than at the last argument evaluated.
    [[noreturn]] void arity(const IdentifierNode& id, const char* name, const char* want, size_t got) {
        node_ = &id;
        fail(std::string("wrong number of args for ") + name + ": want " + want + " got " +
             std::to_string(got));
    }

    Value eval_function(const Value& dot, const IdentifierNode& id, const CommandNode& cmd,
                        const Value* final, bool lone = false) {
        node_ = &id;
        const Node& call_node = lone ? static_cast<const Node&>(id) : static_cast<const Node&>(cmd);
        // These two are handled before the general evaluation of arguments because they stop at
        // the first one that decides. Later arguments are not evaluated and cannot fail.
        if (id.builtin == Builtin::And || id.builtin == Builtin::Or) {
            // The function's own name sits at index 0 unless the call is lone, and a piped value
            // counts as one more argument.
            const size_t n = cmd.args.size() - (lone ? 0 : 1) + (final ? 1 : 0);
            if (n == 0) {
                arity(id, builtin_name(id.builtin), "at least 1", 0);
            }
            const bool is_and = id.builtin == Builtin::And;
            Value v;
            for (size_t i = lone ? 0 : 1; i < cmd.args.size(); ++i) {
                v = as_arg(eval_arg(dot, *cmd.args[i]));
                // And stops at a false value, or at a true one, and the value itself is the
                // result. For {{and 1 0 2}} that is 0, and 2 is never evaluated.
                if (v.truthy() != is_and) {
                    return v;
                }
            }
            // Reached when no written argument decided. The piped value is the last, so it is the
            // result whether true or false.
            if (final != nullptr) {
                v = as_arg(*final);
            }
            return v;
        }
        if (id.builtin == Builtin::Printf && !lone && cmd.args.size() > 1) {
            // The format is typed: a literal of another kind is refused as written.
            const Node& f = *cmd.args[1];
            if (f.type == NodeType::Number || f.type == NodeType::Bool) {
                node_ = &f;
                fail("expected string; found " + f.str());
            }
            if (f.type == NodeType::Nil) {
                node_ = &f;
                fail("cannot assign nil to string");
            }
        }
        Args args;
        if (!lone) {
            eval_args(dot, cmd, 1, final, args);
        } else if (final != nullptr) {
            args.push_back(as_arg(*final));
        }
        std::span<const Value> a(args.data(), args.size());
        // An escaper takes precedence over a function, and a function over a builtin. Here, in the
        // middle of a pipeline, the escaped text becomes a string value for the next command.
        if (id.escaper != nullptr) {
            std::string s;
            id.escaper(a, s);
            return Value(std::move(s));
        }
        if (id.func != nullptr) {
            CallResult r = (*id.func)(a);
            // The function's own message is wrapped with its name, and the position is that of the
            // whole call.
            if (!r) {
                node_ = &call_node;
                fail("error calling " + id.ident + ": " + r.error());
            }
            return std::move(r).value();
        }
        // The builtin reads the format as a string without checking, so a variable or piped value
        // of another kind has to be stopped here.
        if (id.builtin == Builtin::Printf && !a.empty() && a[0].kind() != K::String) {
            // Points at the written format argument if there is one, else at the function name, as
            // the format was piped in.
            node_ = !lone && cmd.args.size() > 1 ? cmd.args[1].get() : static_cast<const Node*>(&id);
            fail("wrong type for value; expected string; got " + type_name(a[0]));
        }
        CallResult v = call_builtin(id, a);
        // Failures the builtin returns get the prefix "error calling"; a wrong number of arguments
        // has already thrown from arity without it.
        if (!v) {
            node_ = &call_node;
            fail("error calling " + std::string(builtin_name(id.builtin)) + ": " + v.error());
        }
        return std::move(v).value();
    }

    // Works on arguments that are already evaluated. Each case checks their number first, where it
    // needs to, since the code after it indexes `a` directly.
    CallResult call_builtin(const IdentifierNode& id, std::span<const Value> a) {
        const char* name = builtin_name(id.builtin);
        auto exactly = [&](size_t n) {
            if (a.size() != n) {
                arity(id, name, std::to_string(n).c_str(), a.size());
            }
        };
        auto at_least = [&](size_t n) {
            if (a.size() < n) {
                arity(id, name, ("at least " + std::to_string(n)).c_str(), a.size());
            }
        };
        switch (id.builtin) {
            case Builtin::Not:
                exactly(1);
                return Value(!a[0].truthy());
            case Builtin::Len:
                exactly(1);
                return builtin_len(a[0]);
            case Builtin::Index:
                at_least(1);
                // With no index at all the item itself is returned.
                return builtin_index(a);
            case Builtin::Slice:
                at_least(1);
                return builtin_slice(a);
            case Builtin::Print: {
                std::string s;
                // The temporary list lives until the end of the statement, long enough for the
                // span made from it.
                append_sprint(s, deref_all(a));
                return Value(std::move(s));
            }
            case Builtin::Println: {
                std::string s;
                append_sprintln(s, deref_all(a));
                return Value(std::move(s));
            }
            case Builtin::Printf: {
                at_least(1);
                std::string s;
                append_sprintf(s, a[0].as_string(), a.subspan(1));
                return Value(std::move(s));
            }
            case Builtin::Html: {
                std::string s;
                append_html_escaped(s, args_string(a));
                return Value(std::move(s));
            }
            case Builtin::Js: {
                std::string s;
                append_js_escaped(s, args_string(a));
                return Value(std::move(s));
            }
            case Builtin::Urlquery: {
                std::string s;
                append_query_escaped(s, args_string(a));
                return Value(std::move(s));
            }
            case Builtin::Eq: {
                at_least(1);
                if (a.size() == 1) {
                    return base::Fail(std::string("missing argument for comparison"));
                }
                // True if the first argument equals any of the others, so {{eq 3 1 3}} is true. An
                // incompatible argument fails the call unless an earlier one has already matched.
                for (size_t i = 1; i < a.size(); ++i) {
                    auto same = basic_equal(a[0], a[i]);
                    if (!same) {
                        return base::Fail(std::move(same.error()));
                    }
                    if (*same) {
                        return Value(true);
                    }
                }
                return Value(false);
            }
            case Builtin::Ne: {
                exactly(2);
                auto same = basic_equal(a[0], a[1]);
                if (!same) {
                    return base::Fail(std::move(same.error()));
                }
                return Value(!*same);
            }
            case Builtin::Lt:
            case Builtin::Le:
            case Builtin::Gt:
            case Builtin::Ge: {
                exactly(2);
                // One less-than test serves all four. For {{le 2 3}} the operands are swapped, 3 <
                // 2 is false and the negation gives true; {{gt 2 3}} uses the same test without
                // negating it.
                const bool swap = id.builtin == Builtin::Gt || id.builtin == Builtin::Le;
                auto less = basic_less(swap ? a[1] : a[0], swap ? a[0] : a[1]);
                if (!less) {
                    return base::Fail(std::move(less.error()));
                }
                // le is not (b < a); ge is not (a < b).
                if (id.builtin == Builtin::Le || id.builtin == Builtin::Ge) {
                    return Value(!*less);
                }
                return Value(*less);
            }
            // And and Or never get this far, as eval_function answers them itself.
            default:
                break;
        }
        return base::Fail(std::string("unknown function"));
    }

    // Opens one level of optional for printing and copies the values; an empty optional stays as
    // it is.
    static Args deref_all(std::span<const Value> a) {
        Args out;
        for (const auto& v : a) {
            out.push_back(v.kind() == K::Optional && v.optional_value() ? *v.optional_value() : v);
        }
        return out;
    }

    static CallResult builtin_len(const Value& v) {
        switch (v.kind()) {
            case K::String:
                // Counts bytes, not characters: a two-byte UTF-8 letter has length 2.
                return Value(static_cast<int64_t>(v.as_string().size()));
            case K::List:
                return Value(static_cast<int64_t>(v.as_list().size()));
            case K::Map:
                return Value(static_cast<int64_t>(v.as_map().size()));
            case K::Null:
            case K::Missing:
                return base::Fail(std::string("len of nil pointer"));
            case K::Optional:
                if (v.optional_value() == nullptr) {
                    return base::Fail(std::string("len of nil pointer"));
                }
                // Optionals within optionals are opened by recursion, and an empty one at any
                // level fails like nil.
                return builtin_len(*v.optional_value());
            default:
                return base::Fail("len of type " + type_name(v));
        }
    }

    // Accepts integers only, so a float such as 1.0 is refused. The range is left to the caller,
    // who knows the length.
    static base::Result<int64_t, std::string> index_arg(const Value& i) {
        if (i.kind() != K::Int) {
            return base::Fail(i.is_nil() ? std::string("cannot index slice/array with nil")
                                         : "cannot index slice/array with type " + type_name(i));
        }
        return i.as_int();
    }

    static CallResult builtin_index(std::span<const Value> a) {
        Value item = a[0];
        // Each index steps one level further in: {{index .M "a" 2}} takes the entry "a" of the map
        // and then its element 2.
        for (size_t k = 1; k < a.size(); ++k) {
            if (item.kind() == K::Optional) {
                if (item.optional_value() == nullptr) {
                    return base::Fail(std::string("index of nil pointer"));
                }
                item = Value(*item.optional_value());
            }
            switch (item.kind()) {
                case K::Null:
                case K::Missing:
                    return base::Fail(std::string("index of untyped nil"));
                case K::List:
                case K::String: {
                    auto index = index_arg(a[k]);
                    if (!index) {
                        return base::Fail(std::move(index.error()));
                    }
                    const int64_t i = *index;
                    const size_t n = item.kind() == K::List ? item.as_list().size() : item.as_string().size();
                    // The sign is tested first, because a negative number cast to an unsigned type
                    // would become a huge one.
                    if (i < 0 || static_cast<size_t>(i) >= n) {
                        return base::Fail("index out of range: " + std::to_string(i));
                    }
                    if (item.kind() == K::List) {
                        // The element is copied before the assignment, since assigning to item can
                        // release the list that holds it.
                        item = Value(item.as_list()[static_cast<size_t>(i)]);
                    } else {
                        // A string yields the byte as an integer, so {{index "abc" 1}} is 98. The
                        // unsigned cast keeps bytes above 127 from turning negative.
                        item = Value(static_cast<int64_t>(
                            static_cast<unsigned char>(item.as_string()[static_cast<size_t>(i)])));
                    }
                    break;
                }
                case K::Map: {
                    if (a[k].kind() != K::String) {
                        return base::Fail("value has type " + type_name(a[k]) + "; should be string");
                    }
                    const Value* v = item.as_map().find(a[k].as_string());
                    // An absent key gives nil without an error, but a further index into that nil
                    // then fails.
                    item = v ? Value(*v) : Value();
                    break;
                }
                default:
                    return base::Fail("can't index item of type " + type_name(item));
            }
        }
        return item;
    }

    static CallResult builtin_slice(std::span<const Value> a) {
        Value item = deref(a[0]);
        if (item.is_nil()) {
            return base::Fail(std::string("slice of untyped nil"));
        }
        if (item.kind() != K::List && item.kind() != K::String) {
            return base::Fail("can't slice item of type " + type_name(item));
        }
        const bool str = item.kind() == K::String;
        // The item and up to three indexes are allowed for a list, and up to two for a string.
        if (a.size() > 4 || (str && a.size() > 3)) {
            return base::Fail(str ? std::string("cannot 3-index slice a string")
                                  : "too many slice indexes: " + std::to_string(a.size() - 1));
        }
        const size_t len = str ? item.as_string().size() : item.as_list().size();
        // Start, end and limit default to the whole item, so {{slice .L 1}} covers everything from
        // element 1 on.
        int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
        for (size_t k = 1; k < a.size(); ++k) {
            auto index = index_arg(a[k]);
            if (!index) {
                return base::Fail(std::move(index.error()));
            }
            const int64_t i = *index;
            // An index equal to the length is allowed, unlike in index, and gives an empty slice
            // at the end.
            if (i < 0 || static_cast<size_t>(i) > len) {
                return base::Fail("index out of range: " + std::to_string(i));
            }
            idx[k - 1] = i;
        }
        if (idx[0] > idx[1]) {
            return base::Fail("invalid slice index: " + std::to_string(idx[0]) + " > " +
                              std::to_string(idx[1]));
        }
        // The limit is checked but does not change the result, which is copied from start to end.
        if (a.size() == 4 && idx[1] > idx[2]) {
            return base::Fail("invalid slice index: " + std::to_string(idx[1]) + " > " +
                              std::to_string(idx[2]));
        }
        const auto b = static_cast<size_t>(idx[0]);
        const auto e = static_cast<size_t>(idx[1]);
        if (str) {
            // Cuts at byte positions, so a cut inside a multi-byte character leaves an incomplete
            // one.
            return Value(item.as_string().substr(b, e - b));
        }
        const auto& items = item.as_list();
        // Builds a new list of copied elements: from four elements, indexes 1 and 3 give the
        // second and the third.
        return Value::list(std::vector<Value>(items.begin() + static_cast<ptrdiff_t>(b),
                                              items.begin() + static_cast<ptrdiff_t>(e)));
    }

    const TreeSet& set_;
    std::string& out_;
    // The template being executed. walk_template switches it for the time of a call so that errors
    // name the right one.
    const Tree* tree_ = nullptr;
    // The node an error would point at; null until evaluation sets it.
    const Node* node_ = nullptr;
    // The frames of all active template calls, one after the other, with the innermost last.
    std::vector<Value> vars_;
    size_t base_ = 0;
    int depth_ = 0;
    bool dot_iface_ = false;
    // A second result of eval_field, read by eval_chain right after the call, before another field
    // can change it.
    bool receiver_from_container_ = false;
};

}  // namespace

// On failure the text written before the error stays in `out`, so a caller who wants all or
// nothing has to discard it.
base::Result<void, Error> execute(const TreeSet& set, const Tree& tree, const Value& data, std::string& out) {
    State st(set, out);
    try {
        st.run(tree, data);
    } catch (const Failure& f) {
        return base::Fail(Error{f.message});
    }
    return {};
}

}  // namespace tmpl::exec
