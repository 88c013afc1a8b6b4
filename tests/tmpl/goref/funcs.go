package main

import (
	"encoding/json"
	"fmt"
	"html/template"
	"os"
	"reflect"
)

// projectFuncs mirrors the application's template functions.
var projectFuncs = template.FuncMap{
	"add":       func(a, b int) int { return a + b },
	"sub":       func(a, b int) int { return a - b },
	"eq":        eq,
	"pageRange": pageRange,
	"asset":     asset,
}

// asset is the URL of a file under static/: its hashed copy as the asset
// build's manifest (relative to the working directory) names it, else the
// plain path.
func asset(path string) string {
	var manifest map[string]any
	if text, err := os.ReadFile("static/dist/manifest.json"); err == nil && json.Unmarshal(text, &manifest) == nil {
		if hashed, ok := manifest[path].(string); ok {
			return "/static/dist/" + hashed
		}
	}
	return "/static/" + path
}

// eq is true for two values of one dynamic type that are equal; two nils are
// equal; kinds without equality are an error.
func eq(a, b any) (result bool, err error) {
	if a == nil || b == nil {
		return a == nil && b == nil, nil
	}
	ta := reflect.TypeOf(a)
	if ta != reflect.TypeOf(b) {
		return false, nil
	}
	if !ta.Comparable() {
		return false, fmt.Errorf("eq: values of type %s cannot be compared", ta)
	}
	defer func() {
		if recover() != nil {
			result, err = false, fmt.Errorf("eq: values of type %s cannot be compared", ta)
		}
	}()
	return a == b, nil
}

func pageRange(current, total int) []int {
	start, end := current-3, current+3
	if start <= 0 {
		start, end = 1, 7
	}
	if end > total {
		start -= end - total
		end = total
	}
	if start <= 0 {
		start = 1
	}
	var pages []int
	for i := start; i <= end; i++ {
		pages = append(pages, i)
	}
	return pages
}
