package main

import (
	"bytes"
	"context"
	"errors"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

// result is one engine's answer to a case.
type result struct {
	out    string
	errMsg string
	failed bool // the renderer itself broke (crash, timeout, bad exit)
}

func (r result) String() string {
	if r.failed {
		return "broken: " + strconv.Quote(r.errMsg)
	}
	if r.errMsg != "" {
		return "error: " + strconv.Quote(r.errMsg)
	}
	return "output: " + strconv.Quote(r.out)
}

// verdict says what is wrong with r, or "" when it meets the case.
func verdict(c *testCase, r result) string {
	if r.failed {
		return "the renderer failed"
	}
	if c.Want == nil && c.Error == nil {
		if r.errMsg != "" {
			return "want a page, got an error"
		}
		return ""
	}
	if c.Want != nil {
		if r.errMsg != "" {
			return "want output, got an error"
		}
		if r.out != *c.Want {
			return "output differs"
		}
		return ""
	}
	if r.errMsg == "" {
		return "want an error, got output"
	}
	for _, t := range c.errorTexts() {
		if !strings.Contains(r.errMsg, t) {
			return fmt.Sprintf("error lacks %q", t)
		}
	}
	return ""
}

func runGo(dir, page string, c *testCase) result {
	data, err := decodeData(strings.NewReader(c.Data))
	if err != nil {
		return result{errMsg: err.Error(), failed: true}
	}
	out, err := render(dir, page, data)
	if err != nil {
		return result{errMsg: err.Error()}
	}
	return result{out: out}
}

func runOurs(cmdPath, dir, page string, c *testCase) result {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	cmd := exec.CommandContext(ctx, cmdPath, dir, page)
	cmd.Stdin = strings.NewReader(c.Data)
	var stdout, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	err := cmd.Run()
	msg := strings.TrimSuffix(stderr.String(), "\n")
	var exit *exec.ExitError
	switch {
	case err == nil:
		if msg != "" {
			return result{errMsg: "exit 0 with stderr: " + msg, failed: true}
		}
		return result{out: stdout.String()}
	case errors.As(err, &exit) && exit.ExitCode() == 1 && stdout.Len() == 0:
		return result{errMsg: msg}
	}
	return result{errMsg: fmt.Sprintf("%v: %s", err, msg), failed: true}
}

func checkCommand(args []string) int {
	fs := flag.NewFlagSet("check", flag.ExitOnError)
	withGo := fs.Bool("go", false, "check html/template against the corpus")
	ours := fs.String("ours", "", "check this tmpl-render against the corpus")
	verbose := fs.Bool("v", false, "show both engines' answers for every case")
	templates := fs.String("templates", "", "the template directory of \"page:\" cases")
	fs.Parse(args)
	if !*withGo && *ours == "" || fs.NArg() == 0 {
		usage()
	}
	var cases []*testCase
	seen := map[string]string{}
	for _, path := range fs.Args() {
		cs, err := parseCorpus(path)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			return 1
		}
		for _, c := range cs {
			where := fmt.Sprintf("%s:%d", filepath.Base(c.File), c.Line)
			if c.PageFile != "" && *templates == "" {
				fmt.Fprintf(os.Stderr, "%s: case %q renders a page file: give -templates\n", where, c.Name)
				return 1
			}
			if prev, dup := seen[c.Name]; dup {
				fmt.Fprintf(os.Stderr, "%s: case %q already at %s\n", where, c.Name, prev)
				return 1
			}
			seen[c.Name] = where
		}
		cases = append(cases, cs...)
	}
	tmp, err := os.MkdirTemp("", "tmpl-corpus-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer os.RemoveAll(tmp)

	reports := make([]string, len(cases))
	passed := make([]bool, len(cases))
	forEachParallel(len(cases), func(i int) {
		reports[i], passed[i] = checkCase(tmp, *templates, i, cases[i], *withGo, *ours, *verbose)
	})

	failed := 0
	for i, r := range reports {
		if r != "" {
			fmt.Print(r)
		}
		if !passed[i] {
			failed++
		}
	}
	fmt.Printf("corpus: %d passed, %d failed\n", len(cases)-failed, failed)
	if failed > 0 {
		return 1
	}
	return 0
}

func checkCase(tmp, templates string, i int, c *testCase, withGo bool, ours string, verbose bool) (string, bool) {
	dir, page := templates, c.PageFile
	if page == "" {
		dir, page = filepath.Join(tmp, strconv.Itoa(i)), "page.html"
		layout, text := c.files()
		if err := writeCase(dir, layout, text); err != nil {
			return fmt.Sprintf("FAIL %s: %v\n", c.Name, err), false
		}
		defer os.RemoveAll(dir)
	}
	var b strings.Builder
	ok := true
	header := func(status string) {
		fmt.Fprintf(&b, "%s %s (%s:%d)\n", status, c.Name, filepath.Base(c.File), c.Line)
	}
	expect := func() string {
		switch {
		case c.Want != nil:
			return "output: " + strconv.Quote(*c.Want)
		case c.Error != nil:
			return "error containing " + strconv.Quote(strings.Join(c.errorTexts(), " / "))
		}
		return "a page"
	}
	var goRes, ourRes *result
	if withGo {
		r := runGo(dir, page, c)
		goRes = &r
		if v := verdict(c, r); v != "" && c.Differs == "" {
			header("FAIL")
			fmt.Fprintf(&b, "  go: %s\n  want %s\n  got  %s\n", v, expect(), r)
			ok = false
		}
	}
	if ours != "" {
		r := runOurs(ours, dir, page, c)
		ourRes = &r
		if v := verdict(c, r); v != "" {
			header("FAIL")
			fmt.Fprintf(&b, "  ours: %s\n  want %s\n  got  %s\n", v, expect(), r)
			ok = false
		}
	}
	if ok && c.Want == nil && c.Error == nil && goRes != nil && ourRes != nil && goRes.out != ourRes.out {
		header("FAIL")
		fmt.Fprintf(&b, "  the engines render different pages\n%s", lineDiff(goRes.out, ourRes.out))
		ok = false
	}
	if verbose && ok {
		header("ok")
		if c.Differs != "" {
			fmt.Fprintf(&b, "  differs: %s\n", c.Differs)
		}
		if goRes != nil {
			fmt.Fprintf(&b, "  go:   %s\n", goRes)
		}
		if ourRes != nil {
			fmt.Fprintf(&b, "  ours: %s\n", ourRes)
		}
	}
	return b.String(), ok
}

// lineDiff shows the first line where two pages part, with its neighbours.
func lineDiff(goOut, ourOut string) string {
	g, o := strings.Split(goOut, "\n"), strings.Split(ourOut, "\n")
	i := 0
	for i < len(g) && i < len(o) && g[i] == o[i] {
		i++
	}
	var b strings.Builder
	for _, side := range []struct {
		name  string
		lines []string
	}{{"go", g}, {"ours", o}} {
		for k := i - 1; k <= i+1; k++ {
			if k >= 0 && k < len(side.lines) {
				fmt.Fprintf(&b, "  %s line %d: %s\n", side.name, k+1, strconv.Quote(side.lines[k]))
			}
		}
	}
	return b.String()
}

func writeCase(dir, layout, page string) error {
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	if err := os.WriteFile(filepath.Join(dir, "layout.html"), []byte(layout), 0o644); err != nil {
		return err
	}
	return os.WriteFile(filepath.Join(dir, "page.html"), []byte(page), 0o644)
}
