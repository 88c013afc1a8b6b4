package main

import (
	"flag"
	"fmt"
	"math/rand"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

// The shapes check generates template texts from pieces of markup and
// actions, so that the escaper meets contexts in many orders, and renders
// each with both engines: they must agree on the page, or both refuse it.

var markupPieces = []string{
	"<p>", "</p>", "<a ", "<a href=\"", "<a href='", "<a href=", "<img src=\"", "<input value=\"", "<input value=",
	"\"", "'", ">", " ", "=", "/", "x", "title=\"", "class=", "onclick=\"", "style=\"", "data-url=\"", "?q=",
	"#", "&amp;", "<script>", "</script>", "<script>var v = ", ";", "\"s", "'s", "<style>", "</style>",
	"<style>p{color:", "}", "<!--", "-->", "<textarea>", "</textarea>", "<title>", "</title>", "\n", "//", "/*", "*/",
	"(", ")", "<b>", "</b>", "&", "<", "javascript:", "http://h/", "\\", "`", "<button onclick='",
	"<div style='", "<script type=\"text/template\">", "<a href=\"?x=", "<!DOCTYPE html>", "<input ", "checked",
	"<option value=\"", "/>", "<img srcset=\"",
}

var actionPieces = []string{"{{.S}}", "{{.N}}", "{{.F}}", "{{.L}}", "{{.M}}", "{{.U}}", "{{.Nope}}"}

type shapeGen struct {
	rng *rand.Rand
}

// body writes template text; with calls it may call the template "h",
// whose context the escaper works out at each call.
func (g *shapeGen) body(depth int, calls bool, b *strings.Builder) {
	for n := g.rng.Intn(8) + 1; n > 0; n-- {
		switch k := g.rng.Intn(11); {
		case k < 5:
			b.WriteString(markupPieces[g.rng.Intn(len(markupPieces))])
		case k < 8:
			b.WriteString(actionPieces[g.rng.Intn(len(actionPieces))])
		case k == 10:
			if calls {
				b.WriteString([]string{`{{template "h" .S}}`, `{{template "h" .}}`, `{{template "h" .L}}`}[g.rng.Intn(3)])
			}
		case depth > 0 && k == 8:
			b.WriteString("{{if .B}}")
			g.body(depth-1, calls, b)
			if g.rng.Intn(2) == 0 {
				b.WriteString("{{else}}")
				g.body(depth-1, calls, b)
			}
			b.WriteString("{{end}}")
		case depth > 0:
			b.WriteString("{{range .L}}")
			b.WriteString("{{.}}")
			g.body(depth-1, calls, b)
			b.WriteString("{{end}}")
		}
	}
}

const shapesData = `{"S": "</script><b a='1'>\"&javascript:x;}", "N": -5, "F": 2.5, "B": true,
 "L": ["<i>", "a b"], "M": {"k": "<v>"}, "U": "javascript:alert(1)"}`

func shapesCommand(args []string) int {
	fs := flag.NewFlagSet("shapes", flag.ExitOnError)
	ours := fs.String("ours", "", "the tmpl-render to compare with html/template")
	seed := fs.Int64("seed", 1, "seed of the generated templates")
	n := fs.Int("n", 300, "number of generated templates")
	show := fs.Int("show", 10, "number of differing templates to show")
	fs.Parse(args)
	if *ours == "" || *n < 1 {
		usage()
	}
	g := shapeGen{rand.New(rand.NewSource(*seed))}
	texts := make([]string, *n)
	for i := range texts {
		var b strings.Builder
		b.WriteString(`{{define "layout"}}`)
		g.body(2, true, &b)
		b.WriteString(`{{end}}{{define "h"}}`)
		g.body(1, false, &b)
		b.WriteString(`{{end}}`)
		texts[i] = b.String()
	}
	tmp, err := os.MkdirTemp("", "tmpl-shapes-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer os.RemoveAll(tmp)

	reports := make([]string, len(texts))
	refused := make([]bool, len(texts))
	forEachParallel(len(texts), func(i int) {
		reports[i], refused[i] = checkShape(tmp, i, texts[i], *ours)
	})

	failed, bothRefused := 0, 0
	for i, r := range reports {
		if r == "" {
			if refused[i] {
				bothRefused++
			}
			continue
		}
		failed++
		if failed <= *show {
			fmt.Printf("FAIL template %d (seed %d): %s\n%s", i, *seed, strconv.Quote(texts[i]), r)
		}
	}
	fmt.Printf("(%d of the templates were refused by both engines)\n", bothRefused)
	fmt.Printf("shapes: %d passed, %d failed\n", len(texts)-failed, failed)
	if failed > 0 {
		return 1
	}
	return 0
}

// checkShape says how the engines disagree on one template, or "", and
// whether both refused it.
func checkShape(tmp string, i int, text, ours string) (string, bool) {
	dir := filepath.Join(tmp, strconv.Itoa(i))
	if err := writeCase(dir, text, ""); err != nil {
		return err.Error() + "\n", false
	}
	defer os.RemoveAll(dir)
	c := &testCase{Data: shapesData}
	goRes := runGo(dir, "page.html", c)
	ourRes := runOurs(ours, dir, "page.html", c)
	switch {
	case goRes.failed || ourRes.failed || (goRes.errMsg == "") != (ourRes.errMsg == ""):
		return fmt.Sprintf("  go:   %s\n  ours: %s\n", goRes, ourRes), false
	case goRes.errMsg == "" && goRes.out != ourRes.out:
		return "  the engines render different pages\n" + lineDiff(goRes.out, ourRes.out), false
	}
	return "", goRes.errMsg != ""
}
