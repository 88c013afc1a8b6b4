// loader drives the server with many keep-alive clients over loopback for a bounded time, in one of three
// modes, and reports what it saw:
//
//	soak   clients mix sign-in, pages and writes (new accounts, profile updates); every answer is logged with
//	       its time, and the writes that got a success answer are listed for the database check
//	flood  clients loop on POST /login with a wrong password while a prober times static GETs and a
//	       signed-in /profile
//	pages  clients loop on a signed-in /profile (the script holds the users table locked meanwhile) while the
//	       prober times static GETs
//	stall  clients open a connection each and stall (-stall body: POST /login stating a 1 GB body and sending
//	       none; -stall head: half of a request head) while the prober times static GETs and a signed-in
//	       /profile, until the server has closed every one or -duration ends; reports when they were closed
//	multipart  clients send one multipart POST /login each at once, of -parts empty parts (52 bytes a part)
package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

var (
	base     = flag.String("base", "", "the server, http://127.0.0.1:PORT")
	mode     = flag.String("mode", "soak", "soak, flood or pages")
	clients  = flag.Int("clients", 64, "concurrent clients")
	duration = flag.Duration("duration", 10*time.Minute, "how long the load runs")
	answers  = flag.String("answers", "", "soak: file for one line per answer: unix ms, status (0: no answer), request")
	writes   = flag.String("writes", "", "soak: file for the writes that succeeded: kind, e-mail, value")
	static   = flag.String("static", "/static/css/tailwind.css", "the static file the prober times")
	stallAt  = flag.String("stall", "body", "stall: body or head")
	parts    = flag.Int("parts", 1000000, "multipart: empty parts in each body")
	password = "soak-password-1"
)

func client() *http.Client {
	return &http.Client{
		Timeout:   30 * time.Second,
		Transport: &http.Transport{MaxIdleConnsPerHost: 1, MaxIdleConns: 1},
		CheckRedirect: func(*http.Request, []*http.Request) error {
			return http.ErrUseLastResponse
		},
	}
}

// do sends one request and drains the answer; status 0 when none came.
func do(c *http.Client, method, path string, form url.Values, cookie string) (int, string) {
	var body io.Reader
	if form != nil {
		body = strings.NewReader(form.Encode())
	}
	req, err := http.NewRequest(method, *base+path, body)
	if err != nil {
		return 0, ""
	}
	if form != nil {
		req.Header.Set("Content-Type", "application/x-www-form-urlencoded")
	}
	if cookie != "" {
		req.Header.Set("Cookie", "session="+cookie)
	}
	res, err := c.Do(req)
	if err != nil {
		return 0, ""
	}
	io.Copy(io.Discard, res.Body)
	res.Body.Close()
	for _, ck := range res.Cookies() {
		if ck.Name == "session" {
			return res.StatusCode, ck.Value
		}
	}
	return res.StatusCode, ""
}

func register(c *http.Client, email string) int {
	status, _ := do(c, "POST", "/register", url.Values{"first_name": {"Soak"}, "last_name": {"Client"},
		"email": {email}, "phone": {"555-0100"}, "role": {"1"}, "password": {password}}, "")
	return status
}

func signIn(c *http.Client, email, pass string) (int, string) {
	return do(c, "POST", "/login", url.Values{"email": {email}, "password": {pass}}, "")
}

type recorder struct {
	mu      sync.Mutex
	answers *os.File
	writes  *os.File
}

func (r *recorder) answer(status int, what string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	fmt.Fprintf(r.answers, "%d %d %s\n", time.Now().UnixMilli(), status, what)
}

func (r *recorder) wrote(kind, email, value string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	fmt.Fprintf(r.writes, "%s,%s,%s\n", kind, email, value)
}

func create(path string) *os.File {
	f, err := os.Create(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	return f
}

func soak() {
	rec := &recorder{answers: create(*answers), writes: create(*writes)}
	defer rec.answers.Close()
	defer rec.writes.Close()
	end := time.Now().Add(*duration)
	var wg sync.WaitGroup
	for i := 0; i < *clients; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			c := client()
			email := fmt.Sprintf("soak-%d@bench.test", i)
			if status := register(c, email); status != http.StatusSeeOther {
				fmt.Fprintf(os.Stderr, "client %d: register answered %d\n", i, status)
				return
			}
			rec.wrote("account", email, "")
			cookie := ""
			for n := 0; time.Now().Before(end); n++ {
				var status int
				var what string
				switch n % 8 {
				case 0:
					var got string
					status, got = signIn(c, email, password)
					what = "POST /login"
					if got != "" {
						cookie = got
					}
				case 1, 4:
					status, _ = do(c, "GET", "/profile", nil, cookie)
					what = "GET /profile"
				case 2:
					status, _ = do(c, "GET", *static, nil, "")
					what = "GET " + *static
				case 3:
					status, _ = do(c, "GET", "/", nil, cookie)
					what = "GET /"
				case 5:
					name := fmt.Sprintf("n%d", n)
					status, _ = do(c, "POST", "/profile/update", url.Values{"first_name": {name},
						"last_name": {"Client"}, "phone": {"555-0100"}}, cookie)
					what = "POST /profile/update"
					if status == http.StatusSeeOther {
						rec.wrote("profile", email, fmt.Sprint(n))
					}
				default:
					extra := fmt.Sprintf("soak-%d-%d@bench.test", i, n)
					status = register(c, extra)
					what = "POST /register"
					if status == http.StatusSeeOther {
						rec.wrote("account", extra, "")
					}
				}
				rec.answer(status, what)
			}
		}(i)
	}
	wg.Wait()
}

type timings struct {
	mu sync.Mutex
	ms []float64
	// answers other than 200
	bad int
}

func (t *timings) add(start time.Time, status int) {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.ms = append(t.ms, float64(time.Since(start).Microseconds())/1000)
	if status != http.StatusOK {
		t.bad++
	}
}

func (t *timings) report(name string) {
	t.mu.Lock()
	defer t.mu.Unlock()
	if len(t.ms) == 0 {
		fmt.Printf("%s: no requests\n", name)
		return
	}
	sort.Float64s(t.ms)
	at := func(q float64) float64 { return t.ms[int(q*float64(len(t.ms)-1))] }
	fmt.Printf("%s: %d requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d not 200\n", name, len(t.ms),
		at(0.5), at(0.99), t.ms[len(t.ms)-1], t.bad)
}

// probe times the static file every 10 ms and a signed-in /profile every 250 ms until end or until stop is
// closed.
func probe(end time.Time, cookie string, stop <-chan struct{}) (*timings, *timings) {
	files, pages := &timings{}, &timings{}
	running := func() bool {
		select {
		case <-stop:
			return false
		default:
			return time.Now().Before(end)
		}
	}
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		c := client()
		for running() {
			start := time.Now()
			status, _ := do(c, "GET", *static, nil, "")
			files.add(start, status)
			time.Sleep(10 * time.Millisecond)
		}
	}()
	go func() {
		defer wg.Done()
		c := client()
		for running() {
			start := time.Now()
			status, _ := do(c, "GET", "/profile", nil, cookie)
			pages.add(start, status)
			time.Sleep(250 * time.Millisecond)
		}
	}()
	wg.Wait()
	return files, pages
}

// session registers an account and signs it in; its e-mail and session cookie.
func session() (string, string) {
	c := client()
	email := fmt.Sprintf("%s-%d@bench.test", *mode, time.Now().UnixNano())
	if status := register(c, email); status != http.StatusSeeOther {
		fmt.Fprintf(os.Stderr, "register answered %d\n", status)
		os.Exit(1)
	}
	_, cookie := signIn(c, email, password)
	if cookie == "" {
		fmt.Fprintln(os.Stderr, "no session cookie")
		os.Exit(1)
	}
	return email, cookie
}

func load() {
	email, cookie := session()
	end := time.Now().Add(*duration)
	var load sync.WaitGroup
	var done, failed atomic.Int64
	for i := 0; i < *clients; i++ {
		load.Add(1)
		go func() {
			defer load.Done()
			c := client()
			for time.Now().Before(end) {
				var status int
				if *mode == "flood" {
					status, _ = signIn(c, email, "wrong password")
				} else {
					status, _ = do(c, "GET", "/profile", nil, cookie)
				}
				done.Add(1)
				if status == 0 || status >= 500 {
					failed.Add(1)
				}
			}
		}()
	}
	time.Sleep(time.Second)
	files, pages := probe(end, cookie, nil)
	load.Wait()
	fmt.Printf("%d clients (%s): %d requests, %d answered 5xx or not at all\n", *clients, *mode, done.Load(),
		failed.Load())
	files.report("static GET")
	pages.report("signed-in /profile")
}

// stalled opens one connection, sends the stalled bytes and waits until the server closes it or end; the
// seconds from the last byte sent to the close (negative when it stayed open), and whether a 408 came.
func stalled(what string, end time.Time) (float64, bool) {
	conn, err := net.DialTimeout("tcp", strings.TrimPrefix(*base, "http://"), 10*time.Second)
	if err != nil {
		return -1, false
	}
	defer conn.Close()
	if _, err := io.WriteString(conn, what); err != nil {
		return -1, false
	}
	sent := time.Now()
	conn.SetReadDeadline(end)
	got, err := io.ReadAll(conn)
	if ne, ok := err.(net.Error); ok && ne.Timeout() {
		return -1, false
	}
	return time.Since(sent).Seconds(), bytes.Contains(got, []byte(" 408 "))
}

func stall() {
	_, cookie := session()
	host := strings.TrimPrefix(*base, "http://")
	what := "POST /login HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
		"Content-Length: 1000000000\r\n\r\n"
	if *stallAt == "head" {
		what = "GET /profile HTTP/1.1\r\nHost: " + host + "\r\nCookie: session=" + cookie + "\r\n"
	}
	end := time.Now().Add(*duration)
	var crowd sync.WaitGroup
	var mu sync.Mutex
	var closedIn []float64
	open, answered := 0, 0
	for i := 0; i < *clients; i++ {
		crowd.Add(1)
		go func() {
			defer crowd.Done()
			in, got408 := stalled(what, end)
			mu.Lock()
			defer mu.Unlock()
			if in < 0 {
				open++
				return
			}
			closedIn = append(closedIn, in)
			if got408 {
				answered++
			}
		}()
	}
	allClosed := make(chan struct{})
	go func() {
		crowd.Wait()
		close(allClosed)
	}()
	files, pages := probe(end, cookie, allClosed)
	crowd.Wait()
	sort.Float64s(closedIn)
	stalls := map[string]string{"body": "bodies", "head": "heads"}[*stallAt]
	fmt.Printf("%d stalled %s: %d closed by the server (%d with a 408), %d open or refused at the end",
		*clients, stalls, len(closedIn), answered, open)
	if len(closedIn) > 0 {
		fmt.Printf("; closed %.1f to %.1f s after the last byte", closedIn[0], closedIn[len(closedIn)-1])
	}
	fmt.Println()
	files.report("static GET")
	pages.report("signed-in /profile")
}

// multipart sends the clients' bodies at once and reports each answer's status and time.
func multipart() {
	var body bytes.Buffer
	body.Grow(*parts*52 + 6)
	for i := 0; i < *parts; i++ {
		body.WriteString("--ab\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n")
	}
	body.WriteString("--ab--\r\n")
	raw := body.Bytes()
	var wg sync.WaitGroup
	results := make([]string, *clients)
	for i := 0; i < *clients; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			req, err := http.NewRequest("POST", *base+"/login", bytes.NewReader(raw))
			if err != nil {
				results[i] = err.Error()
				return
			}
			req.Header.Set("Content-Type", "multipart/form-data; boundary=ab")
			start := time.Now()
			c := client()
			c.Timeout = *duration
			res, err := c.Do(req)
			if err != nil {
				results[i] = fmt.Sprintf("no answer after %.1f s: %v", time.Since(start).Seconds(), err)
				return
			}
			io.Copy(io.Discard, res.Body)
			res.Body.Close()
			results[i] = fmt.Sprintf("%d in %.1f s", res.StatusCode, time.Since(start).Seconds())
		}(i)
	}
	wg.Wait()
	fmt.Printf("%d bodies of %d bytes (%d parts): %s\n", *clients, len(raw), *parts, strings.Join(results, ", "))
}

func main() {
	flag.Parse()
	switch *mode {
	case "soak":
		soak()
	case "stall":
		stall()
	case "multipart":
		multipart()
	default:
		load()
	}
}
