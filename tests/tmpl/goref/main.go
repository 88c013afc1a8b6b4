// Command goref renders templates with Go's html/template and the
// application's functions, as the reference for our engine.
//
//	goref render DIR PAGE < data.json       render DIR/layout.html + DIR/PAGE
//	goref check [-go] [-ours CMD] FILE...    run corpus files
//	goref bench DIR PAGE N [OUT] < data.json  time N renders of a parsed set
//	goref differential -ours CMD [-seed S] [-n N]  compare generated values
//	goref shapes -ours CMD [-seed S] [-n N]        compare generated templates
package main

import (
	"bytes"
	"fmt"
	"html/template"
	"os"
	"path/filepath"
	"strconv"
	"time"
)

func usage() {
	fmt.Fprintln(os.Stderr, "usage: goref render DIR PAGE < data.json")
	fmt.Fprintln(os.Stderr, "       goref check [-v] [-go] [-ours TMPL-RENDER] FILE...")
	fmt.Fprintln(os.Stderr, "       goref bench DIR PAGE N [OUT] < data.json")
	fmt.Fprintln(os.Stderr, "       goref differential -ours TMPL-RENDER [-seed S] [-n N] [-show K]")
	fmt.Fprintln(os.Stderr, "       goref shapes -ours TMPL-RENDER [-seed S] [-n N] [-show K]")
	os.Exit(2)
}

func main() {
	if len(os.Args) < 2 {
		usage()
	}
	args := os.Args[2:]
	switch os.Args[1] {
	case "render":
		if len(args) != 2 {
			usage()
		}
		os.Exit(renderCommand(args[0], args[1]))
	case "check":
		os.Exit(checkCommand(args))
	case "differential":
		os.Exit(differentialCommand(args))
	case "shapes":
		os.Exit(shapesCommand(args))
	case "bench":
		if len(args) != 3 && len(args) != 4 {
			usage()
		}
		n, err := strconv.Atoi(args[2])
		if err != nil || n < 1 {
			usage()
		}
		out := ""
		if len(args) == 4 {
			out = args[3]
		}
		os.Exit(benchCommand(args[0], args[1], n, out))
	}
	usage()
}

// parseSet builds the set the way the application does: layout first, then
// the page, each named after its base name.
func parseSet(dir, page string) (*template.Template, error) {
	return template.New("").Funcs(projectFuncs).ParseFiles(filepath.Join(dir, "layout.html"),
		filepath.Join(dir, page))
}

func render(dir, page string, data any) (string, error) {
	set, err := parseSet(dir, page)
	if err != nil {
		return "", err
	}
	var buf bytes.Buffer
	if err := set.ExecuteTemplate(&buf, "layout", data); err != nil {
		return "", err
	}
	return buf.String(), nil
}

func renderCommand(dir, page string) int {
	data, err := decodeData(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	out, err := render(dir, page, data)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	os.Stdout.WriteString(out)
	return 0
}

// benchCommand times n renders; the first page goes to the file out, if named,
// to check that both engines render the same bytes.
func benchCommand(dir, page string, n int, out string) int {
	data, err := decodeData(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	set, err := parseSet(dir, page)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	var buf bytes.Buffer
	// The first render runs the escaper; time only the renders after it.
	if err := set.ExecuteTemplate(&buf, "layout", data); err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	size := buf.Len()
	if out != "" {
		if err := os.WriteFile(out, buf.Bytes(), 0o644); err != nil {
			fmt.Fprintln(os.Stderr, err)
			return 1
		}
	}
	start := time.Now()
	for i := 0; i < n; i++ {
		buf.Reset()
		if err := set.ExecuteTemplate(&buf, "layout", data); err != nil {
			fmt.Fprintln(os.Stderr, err)
			return 1
		}
	}
	secs := time.Since(start).Seconds()
	fmt.Printf("go: %d renders of %d bytes in %.3f s: %.0f renders/s\n", n, size, secs, float64(n)/secs)
	return 0
}
