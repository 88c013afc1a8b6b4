#pragma once

// The escaping functions that the escaper appends to pipelines, working on
// template values, and the JS literal form of values.

#include <span>
#include <string>
#include <string_view>

#include "tmpl/func.h"
#include "tmpl/value.h"

namespace tmpl::esc {

// Names under which the escaping functions appear in rewritten pipelines.
inline constexpr std::string_view kEscHtml = "_esc_html";
inline constexpr std::string_view kEscRcdata = "_esc_rcdata";
inline constexpr std::string_view kEscAttr = "_esc_attr";
inline constexpr std::string_view kEscUnquoted = "_esc_unquoted";
inline constexpr std::string_view kEscName = "_esc_name";
inline constexpr std::string_view kEscComment = "_esc_comment";
inline constexpr std::string_view kEscUrlFilter = "_esc_url_filter";
inline constexpr std::string_view kEscUrlNormalize = "_esc_url_normalize";
inline constexpr std::string_view kEscUrlQuery = "_esc_url_query";
inline constexpr std::string_view kEscSrcset = "_esc_srcset";
inline constexpr std::string_view kEscJsValue = "_esc_js_value";
inline constexpr std::string_view kEscJsString = "_esc_js_string";
inline constexpr std::string_view kEscJsRegexp = "_esc_js_regexp";
inline constexpr std::string_view kEscCss = "_esc_css";
inline constexpr std::string_view kEscCssValue = "_esc_css_value";
// Evaluates the arguments of {{html a b}} into one string before the escaping.
inline constexpr std::string_view kEvalArgs = "_eval_args_";

// The function of one of the names above, or nullptr.
EscaperFn find_escaper(std::string_view name);

// The text an escaper reads from its arguments: a lone string (or an optional
// holding one) as is; otherwise the non-nil arguments printed as print does.
std::string stringify(std::span<const Value> args);

// `v` as a JavaScript literal: JSON with <, > and & escaped, padded with a
// blank where it could run into a neighbouring name or number.
void append_js_value(std::string& out, const Value& v);

}  // namespace tmpl::esc
