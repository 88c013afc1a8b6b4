package main

import (
	"fmt"
	"os"
	"strings"
)

// A corpus file holds cases. A case starts with a line "=== name"; the lines
// up to its first section describe it: "differs: reason" among them marks a
// deliberate difference from html/template, and "page: FILE" renders the page
// FILE of the template directory given to the runner instead of texts of the
// case (such a case may leave out want and error: both engines must then
// render it, alike). Sections start with "-- kind --"
// and hold every line up to the next header, less the last line end; blank
// lines before a case header separate cases, so a text that must end in a
// blank line goes in a section that is not the case's last:
//
//	tmpl     one template, executed as "layout"
//	layout   the text of layout.html
//	page     the text of page.html
//	data     the page data (JSON), null when missing
//	want     the exact output
//	error    an error is expected; each line is a text it must contain
type testCase struct {
	Name     string
	File     string
	Line     int
	Differs  string
	PageFile string
	Tmpl     *string
	Layout   *string
	Page     *string
	Data     string
	Want     *string
	Error    *string
	sections map[string]bool
}

// files gives the layout and page texts to write for the case.
func (c *testCase) files() (layout, page string) {
	if c.Tmpl != nil {
		return `{{define "layout"}}` + *c.Tmpl + `{{end}}`, ""
	}
	if c.Layout != nil {
		layout = *c.Layout
	}
	if c.Page != nil {
		page = *c.Page
	}
	return layout, page
}

// errorTexts lists what an expected error must contain.
func (c *testCase) errorTexts() []string {
	var texts []string
	for _, l := range strings.Split(*c.Error, "\n") {
		if l != "" {
			texts = append(texts, l)
		}
	}
	return texts
}

func parseCorpus(path string) ([]*testCase, error) {
	raw, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	lines := strings.SplitAfter(string(raw), "\n")
	var cases []*testCase
	var cur *testCase
	var section string
	var body strings.Builder
	flush := func(caseEnds bool) error {
		if cur == nil || section == "" {
			return nil
		}
		text := body.String()
		if caseEnds {
			text = strings.TrimRight(text, "\n") + "\n"
		}
		text = strings.TrimSuffix(text, "\n")
		body.Reset()
		switch section {
		case "tmpl":
			cur.Tmpl = &text
		case "layout":
			cur.Layout = &text
		case "page":
			cur.Page = &text
		case "data":
			cur.Data = text
		case "want":
			cur.Want = &text
		case "error":
			cur.Error = &text
		default:
			return fmt.Errorf("%s:%d: unknown section %q", path, cur.Line, section)
		}
		section = ""
		return nil
	}
	for i, l := range lines {
		trimmed := strings.TrimSuffix(l, "\n")
		if strings.HasPrefix(trimmed, "=== ") {
			if err := flush(true); err != nil {
				return nil, err
			}
			cur = &testCase{Name: strings.TrimSpace(trimmed[4:]), File: path, Line: i + 1,
				sections: map[string]bool{}}
			cases = append(cases, cur)
			continue
		}
		if strings.HasPrefix(trimmed, "-- ") && strings.HasSuffix(trimmed, " --") && len(trimmed) > 6 {
			if cur == nil {
				return nil, fmt.Errorf("%s:%d: section before the first case", path, i+1)
			}
			if err := flush(false); err != nil {
				return nil, err
			}
			section = strings.TrimSpace(trimmed[3 : len(trimmed)-3])
			if cur.sections[section] {
				return nil, fmt.Errorf("%s:%d: section %q twice in case %q", path, i+1, section, cur.Name)
			}
			cur.sections[section] = true
			continue
		}
		if section != "" {
			body.WriteString(l)
			continue
		}
		if cur != nil && strings.HasPrefix(trimmed, "differs:") {
			cur.Differs = strings.TrimSpace(trimmed[len("differs:"):])
		}
		if cur != nil && strings.HasPrefix(trimmed, "page:") {
			cur.PageFile = strings.TrimSpace(trimmed[len("page:"):])
		}
	}
	if err := flush(true); err != nil {
		return nil, err
	}
	for _, c := range cases {
		if err := c.validate(); err != nil {
			return nil, err
		}
	}
	return cases, nil
}

func (c *testCase) validate() error {
	where := fmt.Sprintf("%s:%d: case %q", c.File, c.Line, c.Name)
	if c.PageFile != "" {
		if c.Tmpl != nil || c.Layout != nil || c.Page != nil {
			return fmt.Errorf("%s: page excludes tmpl, layout and page sections", where)
		}
		if c.Want != nil && c.Error != nil {
			return fmt.Errorf("%s: needs at most one of want and error", where)
		}
		return nil
	}
	if (c.Want == nil) == (c.Error == nil) {
		return fmt.Errorf("%s: needs exactly one of want and error", where)
	}
	if c.Tmpl != nil && (c.Layout != nil || c.Page != nil) {
		return fmt.Errorf("%s: tmpl excludes layout and page", where)
	}
	if c.Tmpl == nil && c.Layout == nil {
		return fmt.Errorf("%s: needs tmpl or layout", where)
	}
	return nil
}
