#pragma once

// What an HTML attribute's value holds, judged by the attribute's name.

#include <string_view>

namespace tmpl::esc {

enum class AttrKind {
    Plain,   // text
    HTML,    // markup (srcdoc)
    CSS,     // declarations (style)
    JS,      // script (on* handlers)
    URL,     // an address (href, src, ...)
    Srcset,  // image candidates
    Unsafe,  // changes how the page behaves; never named by output
};

// The kind of the attribute `name` (lower case).
AttrKind attr_kind(std::string_view name);

}  // namespace tmpl::esc
