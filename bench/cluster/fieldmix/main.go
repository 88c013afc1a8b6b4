// fieldmix drives the field's load through the proxy for a bounded time: phones that each loop over their
// appointments list, a poll form and an answer sent through the outbox protocol (POST /poll with a
// submission_id, sent again until a 303 arrives), and admins reading /results and /doors. It writes one line
// per request and one per answer the server said it stored, for the script to split into phases and check
// against the database.
package main

import (
	"crypto/rand"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"regexp"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

var (
	base      = flag.String("base", "", "the proxy, http://127.0.0.1:PORT")
	phones    = flag.Int("phones", 64, "simulated phones; phone N signs in as phone-N@bench.test")
	admins    = flag.Int("admins", 4, "admins; admin N signs in as admin-N@bench.test")
	password  = flag.String("password", "", "every account's password")
	duration  = flag.Duration("duration", time.Minute, "how long the phones and admins start new rounds (SIGTERM: no more from then on)")
	resendFor = flag.Duration("resend-for", 30*time.Second, "how long after the rounds end a phone still resends an answer")
	requests  = flag.String("requests", "", "file for one line per request: its id, start and end (unix ms), status (0: no answer), server, what")
	stored    = flag.String("stored", "", "file for one line per answer told stored: unix ms, submission id")
)

// The end of the rounds as unix ms: -duration from the start, or the time of a SIGTERM.
var end atomic.Int64

func running() bool { return time.Now().UnixMilli() < end.Load() }

// Requests that got no answer, of which the first 100 are reported with their error.
var reported atomic.Int64

var (
	pollLink  = regexp.MustCompile(`data-poll-url="/poll\?address_id=(\d+)"`)
	pollField = regexp.MustCompile(`name="poll_id" value="(\d+)"`)
)

type journal struct {
	mu       sync.Mutex
	requests *os.File
	stored   *os.File
}

func (l *journal) request(id string, start, end time.Time, status int, server, what string) {
	if server == "" {
		server = "-"
	}
	l.mu.Lock()
	defer l.mu.Unlock()
	fmt.Fprintf(l.requests, "%s %d %d %d %s %s\n", id, start.UnixMilli(), end.UnixMilli(), status, server, what)
}

func (l *journal) answer(id string) {
	l.mu.Lock()
	defer l.mu.Unlock()
	fmt.Fprintf(l.stored, "%d %s\n", time.Now().UnixMilli(), id)
}

func create(path string) *os.File {
	f, err := os.Create(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	return f
}

// A phone or an admin: one keep-alive connection at a time, redirects not followed, its session cookie, and
// the name its requests' ids start with.
type agent struct {
	http   *http.Client
	cookie string
	log    *journal
	name   string
	sent   int
}

func newAgent(name string, l *journal) *agent {
	return &agent{
		name: name,
		http: &http.Client{
			Timeout:   20 * time.Second,
			Transport: &http.Transport{MaxIdleConnsPerHost: 1, MaxIdleConns: 1},
			CheckRedirect: func(*http.Request, []*http.Request) error {
				return http.ErrUseLastResponse
			},
		},
		log: l,
	}
}

// do sends one request with its id in X-Bench-Id (the proxy logs it beside the server it chose), logs it with
// the server that answered (the proxy's X-Server header) and returns the status (0 when no answer came) and
// the body.
func (a *agent) do(method, path, what string, form url.Values) (int, string) {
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
	if a.cookie != "" {
		req.Header.Set("Cookie", "session="+a.cookie)
	}
	a.sent++
	id := fmt.Sprintf("%s.%d", a.name, a.sent)
	req.Header.Set("X-Bench-Id", id)
	start := time.Now()
	res, err := a.http.Do(req)
	if err != nil {
		a.log.request(id, start, time.Now(), 0, "", what)
		if reported.Add(1) <= 100 {
			fmt.Fprintf(os.Stderr, "%s %s: %v\n", id, what, err)
		}
		return 0, ""
	}
	got, err := io.ReadAll(res.Body)
	res.Body.Close()
	status := res.StatusCode
	if err != nil {
		status = 0
	}
	a.log.request(id, start, time.Now(), status, res.Header.Get("X-Server"), what)
	for _, ck := range res.Cookies() {
		if ck.Name == "session" {
			a.cookie = ck.Value
		}
	}
	return status, string(got)
}

// signIn tries until a session cookie arrives or the rounds end.
func (a *agent) signIn(email string) bool {
	for running() {
		status, _ := a.do("POST", "/login", "POST /login", url.Values{"email": {email}, "password": {*password}})
		if status == http.StatusSeeOther && a.cookie != "" {
			return true
		}
		time.Sleep(100 * time.Millisecond)
	}
	return false
}

func submissionID() string {
	b := make([]byte, 16)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b)
}

// phone loops over the list, a form and an answer. An answer keeps its submission id over every resend, as
// the outbox does; its thoughts field holds the id too, so that the database check counts the rows an id
// made even without its poll_submission row.
func phone(n int, l *journal) {
	a := newAgent(fmt.Sprintf("p%d", n), l)
	if !a.signIn(fmt.Sprintf("phone-%d@bench.test", n)) {
		fmt.Fprintf(os.Stderr, "phone %d could not sign in\n", n)
		return
	}
	for round := 0; running(); round++ {
		status, page := a.do("GET", "/volunteer/Addresses", "GET /volunteer/Addresses", nil)
		links := pollLink.FindAllStringSubmatch(page, -1)
		if status != http.StatusOK || len(links) == 0 {
			time.Sleep(100 * time.Millisecond)
			continue
		}
		address := links[round%len(links)][1]
		status, form := a.do("GET", "/poll?address_id="+address, "GET /poll", nil)
		poll := pollField.FindStringSubmatch(form)
		if status != http.StatusOK || poll == nil {
			time.Sleep(100 * time.Millisecond)
			continue
		}
		id := submissionID()
		answer := url.Values{"poll_id": {poll[1]}, "submission_id": {id}, "postal_code": {"T2E 1A1"},
			"question1_voted_before": {"true"}, "question2_vote_again": {"false"},
			"question3_lawn_signs": {fmt.Sprint(round % 3)}, "question4_banner_signs": {"0"},
			"question5_thoughts": {id}}
		for {
			if status, _ := a.do("POST", "/poll", "POST /poll", answer); status == http.StatusSeeOther {
				l.answer(id)
				break
			}
			if time.Now().UnixMilli() > end.Load()+resendFor.Milliseconds() {
				fmt.Fprintf(os.Stderr, "phone %d: answer %s never told stored\n", n, id)
				return
			}
			time.Sleep(200 * time.Millisecond)
		}
	}
}

func admin(n int, l *journal) {
	a := newAgent(fmt.Sprintf("a%d", n), l)
	if !a.signIn(fmt.Sprintf("admin-%d@bench.test", n)) {
		fmt.Fprintf(os.Stderr, "admin %d could not sign in\n", n)
		return
	}
	for round := 0; running(); round++ {
		if round%2 == 0 {
			a.do("GET", "/results", "GET /results", nil)
		} else {
			a.do("GET", "/doors", "GET /doors", nil)
		}
	}
}

func main() {
	flag.Parse()
	l := &journal{requests: create(*requests), stored: create(*stored)}
	defer l.requests.Close()
	defer l.stored.Close()
	end.Store(time.Now().Add(*duration).UnixMilli())
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM)
	go func() {
		<-stop
		end.Store(time.Now().UnixMilli())
	}()
	var wg sync.WaitGroup
	for i := 1; i <= *phones; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			phone(i, l)
		}(i)
	}
	for i := 1; i <= *admins; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			admin(i, l)
		}(i)
	}
	wg.Wait()
}
