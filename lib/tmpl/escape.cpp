/*
 * Walks templates from an entry template, tracking where in the HTML page each point lies, and
 * adds the escaping functions that actions need there. `escape_set` starts a root `Pass`;
 * `escape_tree` resolves each call to a tree or a context-specific copy, and `out_context` tries
 * its body in a child `Pass`. The walk functions hand a `Context` from node to node: text moves
 * it, actions read it to choose escapers, and branches join the contexts of their arms. Nothing is
 * rewritten during the walk. Edits collect in maps keyed by node, pass from child to parent by
 * `absorb`, and reach the trees in `commit`, which must run only after the whole walk succeeded.
 */
#include "tmpl/escape.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tmpl/escape_context.h"
#include "tmpl/escape_funcs.h"

namespace tmpl {

namespace {

using esc::Context;
using esc::Delim;
using esc::JsCtx;
using esc::State;
using esc::UrlPart;

bool is_predefined_escaper(std::string_view ident) {
    return ident == "html" || ident == "urlquery";
}

// The predefined escaper an added escaper may give way to.
std::string_view equivalent_predefined(std::string_view escaper) {
    if (escaper == esc::kEscHtml || escaper == esc::kEscAttr || escaper == esc::kEscRcdata) {
        return "html";
    }
    if (escaper == esc::kEscUrlQuery || escaper == esc::kEscUrlNormalize) {
        return "urlquery";
    }
    return {};
}

// Gives escapers that do the same job one common key, so that a pipeline holding html is seen to
// cover `kEscHtml`, `kEscAttr` and `kEscRcdata` alike. Other names are their own key.
std::string_view normalized_escaper(std::string_view name) {
    std::string_view eq = equivalent_predefined(name);
    return eq.empty() ? name : eq;
}

// Whether `next` adds nothing after `last`: the output of `last` is already
// safe where `next` would make it so.
bool redundant_after(std::string_view last, std::string_view next) {
    if (last == esc::kEscComment) {
        return next == esc::kEscAttr || next == esc::kEscUnquoted || next == esc::kEscHtml;
    }
    if (last == esc::kEscUrlQuery) {
        return next == esc::kEscAttr || next == esc::kEscUnquoted;
    }
    if (last == esc::kEscCss || last == esc::kEscJsRegexp || last == esc::kEscJsString) {
        return next == esc::kEscAttr;
    }
    return false;
}

// Null when the command is empty or starts with something other than a plain identifier, such as a
// field. The pointer is borrowed from the command and dies with its first argument.
const ast::IdentifierNode* leading_identifier(const ast::CommandNode& cmd) {
    if (cmd.args.empty() || cmd.args[0]->type != ast::NodeType::Identifier) {
        return nullptr;
    }
    return static_cast<const ast::IdentifierNode*>(cmd.args[0].get());
}

// Appends the escaping `names` to the pipeline, merging with a predefined
// escaper (html, urlquery) that already ends it.
void ensure_pipeline_escapes(ast::PipeNode& pipe, std::vector<std::string> names) {
    if (names.empty()) {
        return;
    }
    // Number of commands, counted from the front, that survive as they are. A trailing predefined
    // escaper may be taken off this count and added again further down.
    size_t keep = pipe.cmds.size();
    std::unique_ptr<ast::IdentifierNode> predefined;
    if (keep > 0) {
        ast::CommandNode& last = *pipe.cmds.back();
        if (const ast::IdentifierNode* id = leading_identifier(last);
            id && is_predefined_escaper(id->ident)) {
            // Cloned because the original node may be destroyed below, when the first argument of
            // its command is replaced, and the clone is needed again after that.
            predefined = ast::clone_as(*id);
            if (pipe.cmds.size() == 1 && last.args.size() > 1) {
                // {{html a b}} becomes {{_eval_args_ a b | html}} so that html can
                // merge with the escapers below.
                auto eval =
                    std::make_unique<ast::IdentifierNode>(id->pos, id->line, std::string(esc::kEvalArgs));
                eval->escaper = esc::find_escaper(esc::kEvalArgs);
                // This destroys the node `id` points to; from here on only `predefined` may be
                // used.
                last.args[0] = std::move(eval);
                auto cmd = std::make_unique<ast::CommandNode>(pipe.pos, pipe.line);
                cmd->args.push_back(ast::clone_as(*predefined));
                pipe.cmds.push_back(std::move(cmd));
                // The split added a command, and `keep` has to cover it, since the code below
                // takes the last kept command to be the predefined escaper.
                ++keep;
            }
            bool dup = false;
            for (std::string& name : names) {
                // Renaming lets the author's escaper stand in for the equivalent one at the right
                // place in the order. For `{{.X | html}}` in a double-quoted URL attribute, the
                // names filter, normalize, attr become filter, normalize, html. The old html is
                // dropped from the kept commands, and the result is `.X`, filter, normalize, html.
                if (equivalent_predefined(name) == predefined->ident) {
                    name = predefined->ident;
                    dup = true;
                }
            }
            if (dup) {
                // It comes back among `names`, in their order.
                --keep;
            }
        }
    }
    std::vector<std::unique_ptr<ast::CommandNode>> cmds;
    // The views point into identifier nodes or at constants. Moving the commands' unique_ptrs
    // leaves the nodes where they are, so the views stay valid while `cmds` is filled.
    std::set<std::string_view> present;
    for (size_t i = 0; i < keep; ++i) {
        if (const ast::IdentifierNode* id = leading_identifier(*pipe.cmds[i])) {
            present.insert(normalized_escaper(id->ident));
        }
        cmds.push_back(std::move(pipe.cmds[i]));
    }
    // Holds the raw name, not the normalized one, because `redundant_after` compares with the
    // exact escaper names. It stays empty when the last kept command starts with no identifier.
    std::string last_added;
    if (!cmds.empty()) {
        if (const ast::IdentifierNode* id = leading_identifier(*cmds.back())) {
            last_added = id->ident;
        }
    }
    for (const std::string& name : names) {
        if (present.count(normalized_escaper(name)) != 0) {
            continue;
        }
        // Inside a quoted URL attribute after the query has begun, the names are `kEscUrlQuery`
        // and `kEscAttr`; the second is skipped here because the first already covers it.
        if (!last_added.empty() && redundant_after(last_added, name)) {
            continue;
        }
        // Relies on a predefined name getting into `names` only through the renaming above, which
        // happens only when `predefined` is set.
        if (is_predefined_escaper(name)) {
            auto cmd = std::make_unique<ast::CommandNode>(pipe.pos, pipe.line);
            cmd->args.push_back(ast::clone_as(*predefined));
            cmds.push_back(std::move(cmd));
        } else {
            cmds.push_back(ast::make_escaper_command(name, esc::find_escaper(name), pipe.pos, pipe.line));
        }
        last_added = name;
    }
    pipe.cmds = std::move(cmds);
}

// Where {{break}} and {{continue}} of the innermost range leave the page.
struct RangeExits {
    // Each entry pairs the context at the statement with the statement itself, so that a mismatch
    // can be reported at that place.
    std::vector<std::pair<Context, const ast::Node*>> breaks;
    std::vector<std::pair<Context, const ast::Node*>> continues;
};

// One escaping pass. A conditional pass (a guess about a recursive template's
// output, or a loop body run a second time) works in a child whose findings
// and edits reach the parent only when the guess holds.
class Pass {
  public:
    // A child starts from copies of the parent's known outputs, loop exits and current tree.
    // `called_` and the edit maps start empty, so that they describe this attempt alone and can be
    // dropped with it.
    Pass(ast::TreeSet& set, Pass* parent) : set_(set), parent_(parent) {
        if (parent != nullptr) {
            output_ = parent->output_;
            exits_ = parent->exits_;
            tree_ = parent->tree_;
        }
    }

    // Escapes the template `name` (a copy of it when `c` is not HTML text)
    // and gives the context it ends in and the name to call.
    std::pair<Context, std::string> escape_tree(const Context& c, const std::string& name,
                                                const ast::Node* at) {
        std::string dname = esc::mangle(c, name);
        // Recorded before the early return below, so that a recursive call answered from `output_`
        // still shows up in `called_`. `escape_body` depends on that to notice recursion.
        called_.insert(dname);
        if (auto it = output_.find(dname); it != output_.end()) {
            return {it->second, dname};
        }
        ast::Tree* t = lookup(name);
        if (t == nullptr) {
            return {fail(at, "no such template \"" + name + "\""), dname};
        }
        if (dname != name) {
            ast::Tree* dt = lookup(dname);
            if (dt == nullptr) {
                // The clone is taken from a tree still free of edits, because edits wait until
                // `commit`. Each context's copy therefore starts from the template as written and
                // gets only its own escapers.
                std::unique_ptr<ast::Tree> copy = t->clone();
                copy->name = dname;
                dt = copy.get();
                derived_[dname] = std::move(copy);
            }
            t = dt;
        }
        return {out_context(c, *t), dname};
    }

    // Applies the edits to the trees and adds the derived templates to the set.
    void commit() {
        // Keys are nodes of the set's own trees as well as of the derived copies, so one sweep per
        // map rewrites both before the copies are handed to the set.
        for (auto& [node, text] : text_edits_) {
            node->text = std::move(text);
        }
        for (auto& [node, name] : template_edits_) {
            node->name = std::move(name);
        }
        for (auto& [node, names] : action_edits_) {
            ensure_pipeline_escapes(*node->pipe, std::move(names));
        }
        for (auto& [name, tree] : derived_) {
            set_.add(std::move(tree));
        }
        // The values were moved out above, so the maps are emptied rather than left holding
        // moved-from entries.
        text_edits_.clear();
        template_edits_.clear();
        action_edits_.clear();
        derived_.clear();
    }

    // Where errors without a node of their own point.
    std::string entry_location(const std::string& entry) const {
        const ast::Tree* t = set_.find(entry);
        return t != nullptr ? t->parse_name : entry;
    }

  private:
    ast::Tree* lookup(const std::string& name) {
        if (ast::Tree* t = set_.find(name)) {
            return t;
        }
        // Copies made by an ancestor are visible to its children, which keeps a child from cloning
        // the same name twice.
        for (Pass* p = this; p != nullptr; p = p->parent_) {
            if (auto it = p->derived_.find(name); it != p->derived_.end()) {
                return it->second.get();
            }
        }
        return nullptr;
    }

    std::string location(const ast::Node* at) const {
        // Without a node the location is just the current template's page name; without a current
        // tree it is empty, and `escape_set` then falls back to the entry template.
        if (at == nullptr || tree_ == nullptr) {
            return tree_ != nullptr ? tree_->parse_name : std::string();
        }
        return tree_->location(*at);
    }

    Context fail(const ast::Node* at, std::string why) const {
        Context c = Context::failure(std::move(why));
        c.error_at = location(at);
        return c;
    }

    // Gives an error from the context machine the place it arose at.
    Context locate(Context c, const ast::Node* at) const {
        // Only an empty location is filled in. As an error passes outward through branches and
        // template calls, the innermost place found for it is kept.
        if (c.state == State::Error && c.error_at.empty()) {
            c.error_at = location(at);
        }
        return c;
    }

    // The output context of template `t` started in `c`: found by assuming
    // the output equals the input, then the output of that first attempt.
    Context out_context(const Context& c, ast::Tree& t) {
        auto [c1, ok] = escape_body(c, t);
        if (!ok) {
            auto [c2, ok2] = escape_body(c1, t);
            if (ok2) {
                c1 = c2;
                ok = true;
            }
        }
        // An attempt that ended in Error already carries a more exact message, so this one is used
        // only when both attempts ended in a usable context that did not match the assumption.
        if (!ok && c1.state != State::Error) {
            const ast::Tree* saved = tree_;
            // `tree_` is still the caller's tree, or null for the entry template, so it is
            // switched for a moment to have the error point into `t`.
            tree_ = &t;
            Context e = fail(t.root.get(), "cannot compute output context for template " + t.name);
            tree_ = saved;
            return e;
        }
        return c1;
    }

    std::pair<Context, bool> escape_body(const Context& c, ast::Tree& t) {
        // Recursive calls take the assumed output instead of recurring.
        output_[t.name] = c;
        // Must come after the assumption is stored, since the constructor copies `output_`.
        Pass child(set_, this);
        child.tree_ = &t;
        Context c1 = child.walk_list(c, t.root.get());
        // A body that never calls itself depends on no assumption, so any end but Error is
        // accepted. If it was called, directly or through another template, its real end must
        // equal the assumed one. For example, a recursive template that starts and ends in HTML
        // text passes at once, while one that ends inside a script does not.
        bool ok = c1.state != State::Error && (child.called_.count(t.name) == 0 || c.same(c1));
        if (ok) {
            // A failed attempt is simply not absorbed, so its edits and copies vanish with the
            // child.
            absorb(child);
        }
        return {c1, ok};
    }

    void absorb(Pass& child) {
        for (auto& [k, v] : child.output_) {
            output_[k] = v;
        }
        // The copies have to move along with the edits, whose keys point into their nodes. Moving
        // a unique_ptr does not move the tree, so those pointers stay valid.
        for (auto& [k, v] : child.derived_) {
            derived_[k] = std::move(v);
        }
        called_.insert(child.called_.begin(), child.called_.end());
        for (auto& [k, v] : child.action_edits_) {
            action_edits_[k] = std::move(v);
        }
        for (auto& [k, v] : child.template_edits_) {
            template_edits_[k] = std::move(v);
        }
        for (auto& [k, v] : child.text_edits_) {
            text_edits_[k] = std::move(v);
        }
    }

    Context walk_list(Context c, ast::ListNode* list) {
        if (list == nullptr) {
            return c;
        }
        for (auto& node : list->nodes) {
            c = walk(std::move(c), *node);
            if (c.state == State::Dead) {
                // What follows a break or continue in the same list cannot run, so it is not
                // walked and gets no edits.
                break;
            }
        }
        return c;
    }

    Context walk(Context c, ast::Node& n) {
        switch (n.type) {
            case ast::NodeType::Action:
                return walk_action(std::move(c), static_cast<ast::ActionNode&>(n));
            case ast::NodeType::Text:
                return walk_text(c, static_cast<ast::TextNode&>(n));
            case ast::NodeType::If:
                return walk_branch(c, static_cast<ast::BranchNode&>(n), "if");
            case ast::NodeType::Range:
                return walk_branch(c, static_cast<ast::BranchNode&>(n), "range");
            case ast::NodeType::With:
                return walk_branch(c, static_cast<ast::BranchNode&>(n), "with");
            case ast::NodeType::List:
                return walk_list(std::move(c), static_cast<ast::ListNode*>(&n));
            case ast::NodeType::Template:
                return walk_template(c, static_cast<ast::TemplateNode&>(n));
            case ast::NodeType::Break:
            case ast::NodeType::Continue: {
                // Outside a range there is nowhere to record the exit, but the path still ends
                // here.
                if (exits_ != nullptr) {
                    auto& list = n.type == ast::NodeType::Break ? exits_->breaks : exits_->continues;
                    list.emplace_back(c, &n);
                }
                Context dead;
                dead.state = State::Dead;
                return dead;
            }
            default:
                return c;
        }
    }

    Context walk_text(const Context& c, ast::TextNode& n) {
        esc::EscapedText r = esc::escape_text(c, n.text);
        // Recorded instead of written into the node, because the same text may be walked again
        // from another context, and the tree must stay untouched if the walk fails.
        if (r.text) {
            text_edits_[&n] = std::move(*r.text);
        }
        return locate(std::move(r.after), &n);
    }

    Context walk_action(Context c, ast::ActionNode& n) {
        if (!n.pipe->decl.empty()) {
            // Declares or assigns a variable: prints nothing.
            return c;
        }
        c = esc::nudge(std::move(c));
        const auto& cmds = n.pipe->cmds;
        for (size_t pos = 0; pos < cmds.size(); ++pos) {
            const ast::IdentifierNode* id = leading_identifier(*cmds[pos]);
            if (id == nullptr || !is_predefined_escaper(id->ident)) {
                continue;
            }
            // A predefined escaper is accepted only as the last command: `{{.X | html}}` passes,
            // `{{.X | html | printf "%s"}}` is refused, since a later command would work on text
            // already escaped. html is also refused in an unquoted plain attribute value, which a
            // space would end.
            if (pos + 1 < cmds.size() ||
                (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && id->ident == "html")) {
                return fail(&n, "predefined escaper \"" + id->ident + "\" disallowed in template");
            }
        }
        std::vector<std::string> names;
        // Chooses the escaper for the innermost language first; the attribute around it is dealt
        // with after the switch. Names are listed in the order they will run.
        switch (c.state) {
            case State::Error:
            case State::Dead:
                return c;
            case State::URL:
            case State::CSSDqStr:
            case State::CSSSqStr:
            case State::CSSDqURL:
            case State::CSSSqURL:
            case State::CSSURL:
                switch (c.url_part) {
                    case UrlPart::None:
                        // At the very start of a URL the output could decide the scheme, so it
                        // goes through the filter before the escaper that the following case adds.
                        names.emplace_back(esc::kEscUrlFilter);
                        [[fallthrough]];
                    case UrlPart::PreQuery:
                        if (c.state == State::CSSDqStr || c.state == State::CSSSqStr) {
                            names.emplace_back(esc::kEscCss);
                        } else {
                            names.emplace_back(esc::kEscUrlNormalize);
                        }
                        break;
                    case UrlPart::QueryOrFrag:
                        names.emplace_back(esc::kEscUrlQuery);
                        break;
                    case UrlPart::Unknown:
                        // Without knowing whether the query has begun, neither normalizing nor
                        // query escaping can be chosen, so the template is refused.
                        return fail(&n, n.str() + " appears in an ambiguous context within a URL");
                }
                break;
            case State::JS:
                names.emplace_back(esc::kEscJsValue);
                // A '/' after a value divides.
                c.js_ctx = JsCtx::DivOp;
                break;
            case State::JSDqStr:
            case State::JSSqStr:
                names.emplace_back(esc::kEscJsString);
                break;
            case State::JSBqStr:
                return fail(&n, n.str() + " appears in a JS template literal");
            case State::JSRegexp:
                names.emplace_back(esc::kEscJsRegexp);
                break;
            case State::CSS:
                names.emplace_back(esc::kEscCssValue);
                break;
            case State::Text:
                names.emplace_back(esc::kEscHtml);
                break;
            case State::RCDATA:
                names.emplace_back(esc::kEscRcdata);
                break;
            case State::Attr:
                // No inner language here: the delimiter step below supplies the only escaper.
                break;
            case State::AttrName:
            case State::Tag:
                // Output printed in a tag becomes part of an attribute name, so text that follows
                // has to be read as continuing that name.
                c.state = State::AttrName;
                names.emplace_back(esc::kEscName);
                break;
            case State::Srcset:
                names.emplace_back(esc::kEscSrcset);
                break;
            case State::HTMLCmt:
            case State::JSBlockCmt:
            case State::JSLineCmt:
            case State::CSSBlockCmt:
            case State::CSSLineCmt:
                // Output inside a comment is dropped with the comment.
                names.emplace_back(esc::kEscComment);
                break;
            case State::AfterName:
            case State::BeforeValue:
                // nudge moved these to a name or a value.
                break;
        }
        // The attribute is the outermost layer, which a browser decodes first, so its escaper must
        // run last. `onclick="f({{.X}})"` gets `kEscJsValue` and then `kEscAttr`.
        if (c.delim == Delim::SpaceOrTagEnd) {
            names.emplace_back(esc::kEscUnquoted);
        } else if (c.delim != Delim::None) {
            names.emplace_back(esc::kEscAttr);
        }
        // Assigned rather than appended, so a node walked again holds one list of names, not two
        // lists joined.
        action_edits_[&n] = std::move(names);
        return c;
    }

    // Joins the contexts at the loop's breaks and continues into `c`.
    Context join_exits(Context c, const RangeExits& exits) {
        // Folds each exit into the running context and stops at the first one that does not fit,
        // so the message names the statement at fault. Breaks are checked before continues.
        for (const auto& [ctx, node] : exits.breaks) {
            c = esc::join(c, ctx, "range");
            if (c.state == State::Error) {
                c.error = "at range loop break: " + c.error;
                return locate(std::move(c), node);
            }
        }
        for (const auto& [ctx, node] : exits.continues) {
            c = esc::join(c, ctx, "range");
            if (c.state == State::Error) {
                c.error = "at range loop continue: " + c.error;
                return locate(std::move(c), node);
            }
        }
        return c;
    }

    Context walk_branch(const Context& c, ast::BranchNode& n, std::string_view kind) {
        bool is_range = kind == "range";
        Context c0;
        if (is_range) {
            RangeExits first;
            RangeExits* outer = exits_;
            exits_ = &first;
            // Run in this pass, not in a child, so the edits of the first run are the ones kept.
            c0 = walk_list(c, n.list.get());
            // The outer loop's exits come back before the else list is walked, because a break
            // there belongs to the enclosing range.
            exits_ = outer;
            if (c0.state != State::Error) {
                // Done before the second run, because the next round may be entered from a
                // continue as well as from the end of the body.
                c0 = join_exits(std::move(c0), first);
            }
            if (c0.state == State::Error) {
                return c0;
            }
            // The body may run again: a second run must start and end alike.
            RangeExits again;
            // This child is never absorbed. It serves only to find the context after another
            // round, and its edits are thrown away.
            Pass child(set_, this);
            // Replaces the outer loop's exits that the constructor copied; otherwise the second
            // run would add its breaks and continues to the enclosing range.
            child.exits_ = &again;
            Context c1 = child.walk_list(c0, n.list.get());
            c0 = esc::join(c0, c1, kind);
            if (c0.state == State::Error) {
                c0.error = "on range loop re-entry: " + c0.error;
                return locate(std::move(c0), &n);
            }
            c0 = join_exits(std::move(c0), again);
            if (c0.state == State::Error) {
                return c0;
            }
        } else {
            c0 = walk_list(c, n.list.get());
        }
        // Starts from `c` again, not from where the first list ended. With no else list the result
        // is `c` itself, which stands for a body that is skipped, so the body must end in a
        // context that can be joined with the one it started in.
        Context c1 = walk_list(c, n.else_list.get());
        return locate(esc::join(c0, c1, kind), &n);
    }

    Context walk_template(const Context& c, ast::TemplateNode& n) {
        auto [c1, name] = escape_tree(c, n.name, &n);
        // A call made from plain HTML text keeps its name and needs no edit; from another context
        // it has to be pointed at the copy escaped for that context.
        if (name != n.name) {
            template_edits_[&n] = name;
        }
        return locate(std::move(c1), &n);
    }

    // Borrowed, and modified only by `commit`.
    ast::TreeSet& set_;
    Pass* parent_;
    // The tree being walked, used only to turn nodes into error locations. Null in the root pass
    // outside of `out_context`'s brief switch.
    const ast::Tree* tree_ = nullptr;
    // Points at a local of the `walk_branch` call handling the innermost range, so it must be
    // restored before that call returns. Null outside a range.
    RangeExits* exits_ = nullptr;
    // Keyed by the mangled name. An entry makes `escape_tree` return without walking the body,
    // which is what stops recursion.
    std::map<std::string, Context, std::less<>> output_;
    std::map<std::string, std::unique_ptr<ast::Tree>, std::less<>> derived_;
    std::set<std::string, std::less<>> called_;
    // The keys of the three edit maps are borrowed pointers into trees owned by the set or by a
    // `derived_` map, so those trees must outlive the edits.
    std::map<ast::ActionNode*, std::vector<std::string>> action_edits_;
    std::map<ast::TemplateNode*, std::string> template_edits_;
    std::map<ast::TextNode*, std::string> text_edits_;
};

}  // namespace

base::Result<void, Error> escape_set(ast::TreeSet& set, std::string_view entry) {
    Pass pass(set, nullptr);
    std::string name(entry);
    // The default context is plain HTML text, for which `mangle` gives the name back, so the entry
    // template is edited in place rather than copied.
    Context c = pass.escape_tree(Context{}, name, nullptr).first;
    if (c.state == State::Error) {
        std::string where = c.error_at.empty() ? pass.entry_location(name) : c.error_at;
        return base::Fail(Error{"html/template:" + where + ": " + c.error});
    }
    // Ending inside a tag, script or comment, for instance, is refused even though each action
    // could be escaped.
    if (c.state != State::Text) {
        return base::Fail(Error{"html/template:" + pass.entry_location(name) + ": \"" + name +
                                "\" ends in a non-text context: " + esc::describe(c)});
    }
    // Both refusals return before this line, the first point at which the trees change; that is
    // how an error leaves `set` as it was.
    pass.commit();
    return {};
}

}  // namespace tmpl
