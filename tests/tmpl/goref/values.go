package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"reflect"
	"strconv"
	"strings"
	"sync"
	"time"
)

// Page data arrives as JSON. Objects are maps, except for a few shapes that
// stand for kinds JSON cannot express:
//
//	{"$record": "Name", "fields": {"A": 1, ...}}      a record, fields in order
//	{"$record": "Name", "embedded": true, ...}        as a field named Name: embedded
//	{"$optional": null} / {"$optional": v}           an absent or present optional
//	{"$time": "2024-05-01T10:00:00-06:00", "zone": "MDT"}
//
// Integers are int, numbers with a fraction or an exponent float64.

type decoder struct {
	dec *json.Decoder
}

func decodeData(r io.Reader) (any, error) {
	raw, err := io.ReadAll(r)
	if err != nil {
		return nil, err
	}
	if len(bytes.TrimSpace(raw)) == 0 {
		return nil, nil
	}
	d := decoder{json.NewDecoder(bytes.NewReader(raw))}
	d.dec.UseNumber()
	v, err := d.value()
	if err != nil {
		return nil, err
	}
	if _, err := d.dec.Token(); err != io.EOF {
		return nil, fmt.Errorf("data: trailing text after the value")
	}
	return v, nil
}

// node is the parsed JSON before conversion: objects keep their key order.
type node struct {
	kind   byte // 'o' object, 'a' array, 's' string, 'n' number, 'b' bool, 'z' null
	keys   []string
	vals   []*node
	str    string
	num    json.Number
	truthy bool
}

func (d *decoder) value() (any, error) {
	n, err := d.node()
	if err != nil {
		return nil, err
	}
	v, err := convert(n)
	if err != nil {
		return nil, err
	}
	if !v.IsValid() {
		return nil, nil
	}
	return v.Interface(), nil
}

func (d *decoder) node() (*node, error) {
	tok, err := d.dec.Token()
	if err != nil {
		return nil, fmt.Errorf("data: %v", err)
	}
	switch t := tok.(type) {
	case json.Delim:
		switch t {
		case '{':
			n := &node{kind: 'o'}
			for d.dec.More() {
				kt, err := d.dec.Token()
				if err != nil {
					return nil, fmt.Errorf("data: %v", err)
				}
				child, err := d.node()
				if err != nil {
					return nil, err
				}
				n.keys = append(n.keys, kt.(string))
				n.vals = append(n.vals, child)
			}
			_, err := d.dec.Token()
			return n, err
		case '[':
			n := &node{kind: 'a'}
			for d.dec.More() {
				child, err := d.node()
				if err != nil {
					return nil, err
				}
				n.vals = append(n.vals, child)
			}
			_, err := d.dec.Token()
			return n, err
		}
		return nil, fmt.Errorf("data: unexpected %v", t)
	case string:
		return &node{kind: 's', str: t}, nil
	case json.Number:
		return &node{kind: 'n', num: t}, nil
	case bool:
		return &node{kind: 'b', truthy: t}, nil
	case nil:
		return &node{kind: 'z'}, nil
	}
	return nil, fmt.Errorf("data: unexpected token %v", tok)
}

func (n *node) get(key string) (*node, bool) {
	for i, k := range n.keys {
		if k == key {
			return n.vals[i], true
		}
	}
	return nil, false
}

var anyType = reflect.TypeOf((*any)(nil)).Elem()

// convert turns a node into a reflect.Value; null gives the invalid Value.
func convert(n *node) (reflect.Value, error) {
	switch n.kind {
	case 'z':
		return reflect.Value{}, nil
	case 's':
		return reflect.ValueOf(n.str), nil
	case 'b':
		return reflect.ValueOf(n.truthy), nil
	case 'n':
		s := n.num.String()
		if strings.ContainsAny(s, ".eE") {
			f, err := strconv.ParseFloat(s, 64)
			return reflect.ValueOf(f), err
		}
		i, err := strconv.ParseInt(s, 10, 64)
		return reflect.ValueOf(int(i)), err
	case 'a':
		list := make([]any, len(n.vals))
		for i, c := range n.vals {
			v, err := convert(c)
			if err != nil {
				return reflect.Value{}, err
			}
			if v.IsValid() {
				list[i] = v.Interface()
			}
		}
		return reflect.ValueOf(list), nil
	}
	if len(n.keys) > 0 {
		switch n.keys[0] {
		case "$record":
			return convertRecord(n)
		case "$optional":
			return convertOptional(n)
		case "$time":
			return convertTime(n)
		}
	}
	m := make(map[string]any, len(n.keys))
	for i, k := range n.keys {
		v, err := convert(n.vals[i])
		if err != nil {
			return reflect.Value{}, err
		}
		if v.IsValid() {
			m[k] = v.Interface()
		} else {
			m[k] = nil
		}
	}
	return reflect.ValueOf(m), nil
}

func convertOptional(n *node) (reflect.Value, error) {
	inner, err := convert(n.vals[0])
	if err != nil {
		return reflect.Value{}, err
	}
	if !inner.IsValid() {
		// An absent optional still has a type: Go's is a nil pointer.
		return reflect.Zero(reflect.PointerTo(reflect.TypeOf(""))), nil
	}
	p := reflect.New(inner.Type())
	p.Elem().Set(inner)
	return p, nil
}

func convertTime(n *node) (reflect.Value, error) {
	t, err := time.Parse(time.RFC3339Nano, n.vals[0].str)
	if err != nil {
		return reflect.Value{}, fmt.Errorf("data: $time: %v", err)
	}
	zone := ""
	if z, ok := n.get("zone"); ok {
		zone = z.str
	}
	_, offset := t.Zone()
	if zone == "" && offset == 0 {
		return reflect.ValueOf(t.UTC()), nil
	}
	return reflect.ValueOf(t.In(fixedZone(zone, offset))), nil
}

// fixedZone hands out one Location per name and offset, so that equal times
// compare equal: Go's == on times compares their Location pointers.
func fixedZone(name string, offset int) *time.Location {
	zonesMu.Lock()
	defer zonesMu.Unlock()
	key := fmt.Sprintf("%s%+d", name, offset)
	if loc, ok := zones[key]; ok {
		return loc
	}
	loc := time.FixedZone(name, offset)
	zones[key] = loc
	return loc
}

var (
	zonesMu sync.Mutex
	zones   = map[string]*time.Location{}
)

func convertRecord(n *node) (reflect.Value, error) {
	fields, ok := n.get("fields")
	if !ok || fields.kind != 'o' {
		return reflect.Value{}, fmt.Errorf("data: record %q has no fields object", n.vals[0].str)
	}
	var sfs []reflect.StructField
	var vals []reflect.Value
	for i, name := range fields.keys {
		v, err := convert(fields.vals[i])
		if err != nil {
			return reflect.Value{}, err
		}
		sf := reflect.StructField{Name: name}
		if v.IsValid() {
			sf.Type = v.Type()
		} else {
			sf.Type = anyType
			v = reflect.Zero(anyType)
		}
		if e, ok := fields.vals[i].get("embedded"); ok && e.kind == 'b' && e.truthy {
			sf.Anonymous = true
		}
		sfs = append(sfs, sf)
		vals = append(vals, v)
	}
	rec := reflect.New(reflect.StructOf(sfs)).Elem()
	for i, v := range vals {
		rec.Field(i).Set(v)
	}
	return rec, nil
}

// timeFromUnix gives the RFC 3339 text of an instant shown in loc (UTC when nil).
func timeFromUnix(secs, nanos int64, loc *time.Location) string {
	t := time.Unix(secs, nanos).UTC()
	if loc != nil {
		t = t.In(loc)
	}
	return t.Format(time.RFC3339Nano)
}
