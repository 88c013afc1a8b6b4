package main

import (
	"fmt"
	"html/template"
	"reflect"
)

// projectFuncs mirrors the application's template functions.
var projectFuncs = template.FuncMap{
	"add":       func(a, b int) int { return a + b },
	"sub":       func(a, b int) int { return a - b },
	"eq":        eq,
	"pageRange": pageRange,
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
