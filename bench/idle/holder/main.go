// holder opens many keep-alive connections, makes one request on each and then leaves them idle until a
// line arrives on standard input (or the hold time runs out); then it makes a second request on every
// connection and reports how many were answered.
//
//	holder -addr 127.0.0.1:PORT -n 2000 -path /static/css/tailwind.css -hold 120s
//
// It prints "ready N" once N connections have had their first answer.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"time"
)

type conn struct {
	c net.Conn
	r *bufio.Reader
}

// get sends one GET and reads the whole answer, within the deadline.
func (c *conn) get(host, path string, deadline time.Time) error {
	c.c.SetDeadline(deadline)
	if _, err := fmt.Fprintf(c.c, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path, host); err != nil {
		return err
	}
	resp, err := http.ReadResponse(c.r, nil)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	if _, err := io.Copy(io.Discard, resp.Body); err != nil {
		return err
	}
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("status %d", resp.StatusCode)
	}
	return nil
}

// each runs fn on every connection, a bounded number at a time, and returns the failures.
func each(conns []*conn, fn func(i int) error) []error {
	var mu sync.Mutex
	var failures []error
	var wg sync.WaitGroup
	slots := make(chan struct{}, 64)
	for i := range conns {
		wg.Add(1)
		slots <- struct{}{}
		go func(i int) {
			defer wg.Done()
			defer func() { <-slots }()
			if err := fn(i); err != nil {
				mu.Lock()
				failures = append(failures, fmt.Errorf("connection %d: %w", i, err))
				mu.Unlock()
			}
		}(i)
	}
	wg.Wait()
	return failures
}

func main() {
	addr := flag.String("addr", "127.0.0.1:8080", "server address")
	n := flag.Int("n", 2000, "connections held")
	path := flag.String("path", "/", "path requested on each connection")
	hold := flag.Duration("hold", 2*time.Minute, "longest time the connections are held")
	flag.Parse()

	conns := make([]*conn, *n)
	failures := each(conns, func(i int) error {
		c, err := net.DialTimeout("tcp", *addr, 10*time.Second)
		if err != nil {
			return err
		}
		conns[i] = &conn{c: c, r: bufio.NewReader(c)}
		return conns[i].get(*addr, *path, time.Now().Add(30*time.Second))
	})
	if len(failures) > 0 {
		fmt.Fprintf(os.Stderr, "%d connections failed their first request; the first: %v\n", len(failures),
			failures[0])
		os.Exit(1)
	}
	fmt.Printf("ready %d\n", *n)

	release := make(chan struct{})
	go func() {
		bufio.NewReader(os.Stdin).ReadString('\n')
		close(release)
	}()
	select {
	case <-release:
	case <-time.After(*hold):
		fmt.Println("hold time over")
	}

	failures = each(conns, func(i int) error {
		defer conns[i].c.Close()
		return conns[i].get(*addr, *path, time.Now().Add(30*time.Second))
	})
	fmt.Printf("answered after idling: %d of %d\n", *n-len(failures), *n)
	if len(failures) > 0 {
		fmt.Fprintf(os.Stderr, "the first failure: %v\n", failures[0])
		os.Exit(1)
	}
}
