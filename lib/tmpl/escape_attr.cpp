/*
 * Decides from an attribute's name what kind of value it holds. A lookup first cuts the name down
 * to the part that carries the meaning, dropping a data- or namespace prefix, then searches a
 * sorted constant table. Guesses from the spelling come only after a miss, so a table entry
 * overrides them. There is no mutable state, and a name that neither the table nor a guess
 * recognises counts as plain text.
 */
#include "tmpl/escape_attr.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tmpl::esc {

namespace {

using K = AttrKind;

// Sorted by name for binary search.
constexpr std::array<std::pair<std::string_view, AttrKind>, 113> kAttrs = {{
    {"accept", K::Plain},       {"accept-charset", K::Unsafe},
    {"action", K::URL},         {"alt", K::Plain},
    {"archive", K::URL},        {"async", K::Unsafe},
    {"autocomplete", K::Plain}, {"autofocus", K::Plain},
    {"autoplay", K::Plain},     {"background", K::URL},
    {"border", K::Plain},       {"challenge", K::Unsafe},
    {"charset", K::Unsafe},     {"checked", K::Plain},
    {"cite", K::URL},           {"class", K::Plain},
    {"classid", K::URL},        {"codebase", K::URL},
    {"cols", K::Plain},         {"colspan", K::Plain},
    {"content", K::Unsafe},     {"contenteditable", K::Plain},
    {"contextmenu", K::Plain},  {"controls", K::Plain},
    {"coords", K::Plain},       {"crossorigin", K::Unsafe},
    {"data", K::URL},           {"datetime", K::Plain},
    {"default", K::Plain},      {"defer", K::Unsafe},
    {"dir", K::Plain},          {"dirname", K::Plain},
    {"disabled", K::Plain},     {"draggable", K::Plain},
    {"dropzone", K::Plain},     {"enctype", K::Unsafe},
    {"for", K::Plain},          {"form", K::Unsafe},
    {"formaction", K::URL},     {"formenctype", K::Unsafe},
    {"formmethod", K::Unsafe},  {"formnovalidate", K::Unsafe},
    {"formtarget", K::Plain},   {"headers", K::Plain},
    {"height", K::Plain},       {"hidden", K::Plain},
    {"high", K::Plain},         {"href", K::URL},
    {"hreflang", K::Plain},     {"http-equiv", K::Unsafe},
    {"icon", K::URL},           {"id", K::Plain},
    {"ismap", K::Plain},        {"keytype", K::Unsafe},
    {"kind", K::Plain},         {"label", K::Plain},
    {"lang", K::Plain},         {"language", K::Unsafe},
    {"list", K::Plain},         {"longdesc", K::URL},
    {"loop", K::Plain},         {"low", K::Plain},
    {"manifest", K::URL},       {"max", K::Plain},
    {"maxlength", K::Plain},    {"media", K::Plain},
    {"mediagroup", K::Plain},   {"method", K::Unsafe},
    {"min", K::Plain},          {"multiple", K::Plain},
    {"name", K::Plain},         {"novalidate", K::Unsafe},
    {"open", K::Plain},         {"optimum", K::Plain},
    {"pattern", K::Unsafe},     {"placeholder", K::Plain},
    {"poster", K::URL},         {"preload", K::Plain},
    {"profile", K::URL},        {"pubdate", K::Plain},
    {"radiogroup", K::Plain},   {"readonly", K::Plain},
    {"rel", K::Unsafe},         {"required", K::Plain},
    {"reversed", K::Plain},     {"rows", K::Plain},
    {"rowspan", K::Plain},      {"sandbox", K::Unsafe},
    {"scope", K::Plain},        {"scoped", K::Plain},
    {"seamless", K::Plain},     {"selected", K::Plain},
    {"shape", K::Plain},        {"size", K::Plain},
    {"sizes", K::Plain},        {"span", K::Plain},
    {"spellcheck", K::Plain},   {"src", K::URL},
    {"srcdoc", K::HTML},        {"srclang", K::Plain},
    {"srcset", K::Srcset},      {"start", K::Plain},
    {"step", K::Plain},         {"style", K::CSS},
    {"tabindex", K::Plain},     {"target", K::Plain},
    {"title", K::Plain},        {"type", K::Unsafe},
    {"usemap", K::URL},         {"value", K::Unsafe},
    {"width", K::Plain},        {"wrap", K::Plain},
    {"xmlns", K::URL},
}};

}  // namespace

// The comparison is byte for byte and the table is in lower case, so the caller has to lower the
// name first, as in_tag does; "HREF" would miss its entry and come out as Plain.
AttrKind attr_kind(std::string_view name) {
    if (name.starts_with("data-")) {
        // Custom data attributes get the same treatment as the name they end in.
        name.remove_prefix(5);
    } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
        // A namespace declaration such as xmlns:svg is decided by what stands before the colon, so
        // this test has to come before the prefix is cut off.
        if (name.substr(0, colon) == "xmlns") {
            return K::URL;
        }
        // svg:href and xlink:href are hrefs.
        name.remove_prefix(colon + 1);
    }
    // lower_bound gives the first entry not less than the name, which need not be equal to it:
    // "hre" lands on "href". Without the equality test below, a near miss would take its
    // neighbour's kind.
    auto it = std::lower_bound(kAttrs.begin(), kAttrs.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    if (it != kAttrs.end() && it->first == name) {
        return it->second;
    }
    // Handlers are recognised by their prefix, since the table lists none. Testing this before the
    // address words makes "onurlchange" script rather than an address.
    if (name.starts_with("on")) {
        return K::JS;
    }
    // Custom attributes that carry addresses usually say so in their names.
    if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
        name.find("url") != std::string_view::npos) {
        // The test sees the shortened name: "data-image-url" arrives as "image-url" and counts as
        // an address, while "srcdoc" and "srcset" were already settled by the table.
        return K::URL;
    }
    return K::Plain;
}

}  // namespace tmpl::esc
