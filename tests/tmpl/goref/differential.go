package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"math/rand"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

// The differential check renders generated values in every escaping context
// with both engines and compares the pages item by item.

const itemMark = "@@item@@"

// contextsTemplate puts each value in each context, one context per line.
const contextsTemplate = `{{define "layout"}}{{range .}}` + itemMark + `
<p>{{.}}</p>
<title>{{.}}</title>
<a title="{{.}}" data-x='{{.}}' class={{.}}>x</a>
<a href="{{.}}">u</a>
<a href="/q?x={{.}}&y=1#{{.}}">q</a>
<button onclick="f({{.}})">j</button>
<script>var v = {{.}}; var s = "{{.}}"; var t = '{{.}}';</script>
<div style="color: {{.}}"></div>
<style>p { content: "{{.}}"; width: {{.}}; }</style>
{{end}}{{end}}`

var tokens = []string{
	"<", ">", "&", "'", "\"", "`", "=", " ", "/", "\\", ":", ";", "(", ")", "{", "}", "#", "%", "?", "+",
	"\n", "\t", "\r", "\u2028", "\u2029", "é", "日本", "😀", "\x00", "\x7f", "\x1b", "javascript:", "JavaScript:",
	"http://", "mailto:", "data:", "</script>", "</style>", "<!--", "-->", "a", "Z", "0", "9", "%41", "&amp;",
	"\\u0041", "*/", "/*", "//", "expression(", "url(", "-", "_", ".", ",", "@", "$", "[", "]", "!", "\ufffd",
}

var genZones = []struct {
	name   string
	offset int
}{{"", 0}, {"MDT", -6 * 3600}, {"MST", -7 * 3600}, {"", 5*3600 + 1800}, {"CET", 3600}, {"", -9*3600 - 1800}}

type generator struct {
	rng *rand.Rand
}

func (g *generator) str() string {
	var b strings.Builder
	for n := g.rng.Intn(6); n >= 0; n-- {
		b.WriteString(tokens[g.rng.Intn(len(tokens))])
	}
	return b.String()
}

func (g *generator) float() float64 {
	switch g.rng.Intn(4) {
	case 0:
		return float64(g.rng.Intn(200000)-100000) / 100
	case 1:
		return math.Pow(10, float64(g.rng.Intn(60)-30)) * float64(g.rng.Intn(9)+1)
	case 2:
		return float64(g.rng.Int63n(1<<53)) * math.Pow(10, float64(g.rng.Intn(8)))
	}
	for {
		f := math.Float64frombits(g.rng.Uint64())
		if !math.IsNaN(f) && !math.IsInf(f, 0) {
			return f
		}
	}
}

func jsonString(s string) string {
	b, _ := json.Marshal(s)
	return string(b)
}

// value writes a random value as page-data JSON. Optionals stay at the top:
// inside composites Go would print their addresses.
func (g *generator) value(depth int, top bool) string {
	kinds := 7
	if depth > 0 {
		kinds = 10
	}
	switch k := g.rng.Intn(kinds + 2); {
	case k <= 2:
		return jsonString(g.str())
	case k == 3:
		switch g.rng.Intn(3) {
		case 0:
			return strconv.Itoa(g.rng.Intn(2001) - 1000)
		case 1:
			return strconv.FormatInt(g.rng.Int63()-g.rng.Int63(), 10)
		}
		return []string{"9223372036854775807", "-9223372036854775808", "0"}[g.rng.Intn(3)]
	case k == 4:
		s := strconv.FormatFloat(g.float(), 'g', -1, 64)
		if !strings.ContainsAny(s, ".e") {
			s += ".0"
		}
		return s
	case k == 5:
		return []string{"true", "false", "null"}[g.rng.Intn(3)]
	case k == 6:
		z := genZones[g.rng.Intn(len(genZones))]
		secs := g.rng.Int63n(4102444800) - 1000000000
		loc := fixedZone(z.name, z.offset)
		if z.name == "" && z.offset == 0 {
			loc = nil
		}
		tm := timeFromUnix(secs, int64(g.rng.Intn(3))*int64(g.rng.Intn(1000000000)), loc)
		return fmt.Sprintf(`{"$time": %s, "zone": %s}`, jsonString(tm), jsonString(z.name))
	case k == 7 && top:
		if g.rng.Intn(2) == 0 {
			return `{"$optional": null}`
		}
		return fmt.Sprintf(`{"$optional": %s}`, jsonString(g.str()))
	case k == 8:
		n := g.rng.Intn(4)
		parts := make([]string, n)
		for i := range parts {
			parts[i] = g.value(depth-1, false)
		}
		return "[" + strings.Join(parts, ", ") + "]"
	case k == 9:
		n := g.rng.Intn(4)
		parts := make([]string, n)
		for i := range parts {
			parts[i] = jsonString(g.str()) + ": " + g.value(depth-1, false)
		}
		return "{" + strings.Join(parts, ", ") + "}"
	}
	if depth <= 0 {
		return jsonString(g.str())
	}
	n := g.rng.Intn(3) + 1
	parts := make([]string, n)
	for i := range parts {
		parts[i] = fmt.Sprintf(`"F%d": %s`, i, g.value(depth-1, false))
	}
	return fmt.Sprintf(`{"$record": "R%d", "fields": {%s}}`, n, strings.Join(parts, ", "))
}

func differentialCommand(args []string) int {
	fs := flag.NewFlagSet("differential", flag.ExitOnError)
	ours := fs.String("ours", "", "the tmpl-render to compare with html/template")
	seed := fs.Int64("seed", 1, "seed of the generated values")
	n := fs.Int("n", 300, "number of generated values")
	show := fs.Int("show", 10, "number of differing values to show")
	fs.Parse(args)
	if *ours == "" || *n < 1 {
		usage()
	}
	g := generator{rand.New(rand.NewSource(*seed))}
	items := make([]string, *n)
	for i := range items {
		items[i] = g.value(2, true)
	}
	data := "[" + strings.Join(items, ",\n") + "]"

	dir, err := os.MkdirTemp("", "tmpl-differential-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer os.RemoveAll(dir)
	if err := writeCase(dir, contextsTemplate, ""); err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	c := &testCase{Name: "differential", Data: data}
	goRes := runGo(dir, "page.html", c)
	ourRes := runOurs(*ours, dir, "page.html", c)
	if goRes.errMsg != "" || ourRes.errMsg != "" {
		fmt.Printf("FAIL differential (seed %d): go %s; ours %s\n", *seed, goRes, ourRes)
		os.WriteFile(filepath.Join(os.TempDir(), "tmpl-differential.json"), []byte(data), 0o644)
		fmt.Println("differential: 0 passed, 1 failed")
		return 1
	}
	goItems := strings.Split(goRes.out, itemMark)[1:]
	ourItems := strings.Split(ourRes.out, itemMark)[1:]
	if len(goItems) != len(items) || len(ourItems) != len(items) {
		fmt.Printf("FAIL differential: %d items, go rendered %d, ours %d\n", len(items), len(goItems), len(ourItems))
		fmt.Println("differential: 0 passed, 1 failed")
		return 1
	}
	failed := 0
	for i := range items {
		if goItems[i] == ourItems[i] {
			continue
		}
		failed++
		if failed <= *show {
			fmt.Printf("FAIL item %d (seed %d): %s\n%s", i, *seed, items[i], lineDiff(goItems[i], ourItems[i]))
		}
	}
	fmt.Printf("differential: %d passed, %d failed\n", len(items)-failed, failed)
	if failed > 0 {
		return 1
	}
	return 0
}
