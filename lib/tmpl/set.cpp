/*
 * Keeps two versions of a set's templates: the trees as parsed, and a copy rewritten with HTML
 * escaping. Parsing fills the first; the first prepare or execute clones it, which closes the set
 * to further parsing. Each entry name is then escaped in the clone on first use, and the result,
 * success or error, is remembered under the mutex. Plain text execution reads the parsed trees
 * directly.
 */
#include "tmpl/set.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/file.h"
#include "tmpl/escape.h"
#include "tmpl/exec.h"
#include "tmpl/parse.h"

namespace tmpl {

struct Set::Impl {
    FuncMap funcs;  // map nodes stay put, so parsed identifiers may point at them
    ast::TreeSet trees;

    // The escaped copy of the trees, made at the first prepare; each entry is
    // escaped once and its outcome kept.
    mutable std::shared_mutex mu;
    std::unique_ptr<ast::TreeSet> escaped;
    std::map<std::string, base::Result<void, Error>, std::less<>> prepared;

    // Escapes `name` if not yet done; the caller holds `mu` exclusively.
    base::Result<void, Error> prepare_locked(std::string_view name) {
        // Failures are returned from here too, so a name that failed once is not escaped again.
        if (auto it = prepared.find(name); it != prepared.end()) {
            return it->second;
        }
        // The clone is made even when the name turns out to be undefined, so a failed prepare also
        // ends parsing.
        if (!escaped) {
            escaped = std::make_unique<ast::TreeSet>(trees.clone());
        }
        const ast::Tree* t = escaped->find(name);
        base::Result<void, Error> outcome;
        if (t == nullptr || !t->root) {
            outcome = base::Fail(Error{"html/template: \"" + std::string(name) + "\" is undefined"});
        } else {
            outcome = escape_set(*escaped, name);
        }
        prepared.emplace(std::string(name), outcome);
        return outcome;
    }
};

Set::Set() : impl_(std::make_unique<Impl>()) {}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

void Set::add_funcs(const FuncMap& funcs) {
    for (const auto& [name, fn] : funcs) {
        impl_->funcs[name] = fn;
    }
}

base::Result<void, Error> Set::parse(std::string_view name, std::string_view text) {
    // The clone would not contain trees added now, and remembered outcomes, such as "undefined",
    // could become stale.
    if (impl_->escaped) {
        return base::Fail(Error{"html/template: cannot Parse after Execute"});
    }
    parse::Result r = parse::parse(name, text, impl_->funcs);
    if (!r) {
        return base::Fail(std::move(r.error()));
    }
    for (auto& t : *r) {
        // An empty definition does not replace a template that has a body.
        ast::Tree* old = impl_->trees.find(t->name);
        if (old != nullptr && t->is_empty() && !old->is_empty()) {
            continue;
        }
        impl_->trees.add(std::move(t));
    }
    return {};
}

base::Result<void, Error> Set::parse_files(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return base::Fail(Error{"html/template: no files named in call to ParseFiles"});
    }
    // Stops at the first failure; templates from earlier files stay in the set.
    for (const auto& path : paths) {
        auto text = base::read_file(path);
        if (!text) {
            return base::Fail(Error{text.error()});
        }
        // "views/page.html" has its last slash at 5 and gives "page.html"; files with the same
        // base name in different directories share one template name.
        const size_t slash = path.find_last_of('/');
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (auto parsed = parse(base, *text); !parsed) {
            return parsed;
        }
    }
    return {};
}

bool Set::contains(std::string_view name) const {
    return impl_->trees.find(name) != nullptr;
}

base::Result<void, Error> Set::prepare(std::string_view name) {
    std::unique_lock lock(impl_->mu);
    return impl_->prepare_locked(name);
}

base::Result<void, Error> Set::execute(std::string_view name, const Value& data, std::string& out) const {
    {
        // The lock is held through execution because preparing another name modifies the same
        // escaped trees; shared mode still lets executions overlap.
        std::shared_lock lock(impl_->mu);
        if (auto it = impl_->prepared.find(name); it != impl_->prepared.end()) {
            if (!it->second) {
                return it->second;
            }
            return exec::execute(*impl_->escaped, *impl_->escaped->find(name), data, out);
        }
    }
    {
        // Another thread may have prepared the name since the shared lock was dropped, so
        // prepare_locked looks it up again.
        std::unique_lock lock(impl_->mu);
        if (auto prepared = impl_->prepare_locked(name); !prepared) {
            return prepared;
        }
    }
    std::shared_lock lock(impl_->mu);
    return exec::execute(*impl_->escaped, *impl_->escaped->find(name), data, out);
}

base::Result<void, Error> Set::execute_text(std::string_view name, const Value& data,
                                            std::string& out) const {
    // Does not touch the escaped copy, so parsing remains possible afterwards.
    const ast::Tree* t = impl_->trees.find(name);
    if (t == nullptr || !t->root) {
        return base::Fail(
            Error{"template: no template \"" + std::string(name) + "\" associated with template \"\""});
    }
    return exec::execute(impl_->trees, *t, data, out);
}

const ast::TreeSet& Set::trees() const {
    return impl_->trees;
}

}  // namespace tmpl
