// uploader signs in as a new admin and sends several posts at once to POST /posts, each a multipart body with
// an image part of a given size made while it is sent (pseudo-random bytes, different per post, nothing held
// in memory or on disk). For each post it prints its content text, the SHA-256 of the image bytes and the
// answer's status; it exits with 1 when any answer is not 303 to /posts.
//
//	uploader -base http://127.0.0.1:PORT -size BYTES -n COUNT -email ADDRESS
package main

import (
	"crypto/sha256"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"mime/multipart"
	"net/http"
	"net/url"
	"os"
	"strings"
	"sync"
	"time"
)

// image yields n pseudo-random bytes of one seed and hashes them as they go out.
type image struct {
	n    int64
	rng  *rand.Rand
	hash io.Writer
}

func (f *image) Read(p []byte) (int, error) {
	if f.n == 0 {
		return 0, io.EOF
	}
	if int64(len(p)) > f.n {
		p = p[:f.n]
	}
	f.rng.Read(p)
	f.hash.Write(p)
	f.n -= int64(len(p))
	return len(p), nil
}

var client = &http.Client{
	Timeout:       10 * time.Minute,
	CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

// session registers an admin and signs in; the session cookie comes back.
func session(base, email string) *http.Cookie {
	const password = "upload-posts-bench"
	resp, err := client.PostForm(base+"/register", url.Values{
		"first_name": {"Upload"}, "last_name": {"Bench"}, "email": {email}, "phone": {"555-0100"},
		"role": {"1"}, "password": {password},
	})
	if err != nil {
		fail(err)
	}
	resp.Body.Close()
	resp, err = client.PostForm(base+"/login", url.Values{"email": {email}, "password": {password}})
	if err != nil {
		fail(err)
	}
	resp.Body.Close()
	for _, c := range resp.Cookies() {
		if c.Name == "session" {
			return c
		}
	}
	fail(fmt.Errorf("the login gave no session cookie (status %d)", resp.StatusCode))
	return nil
}

type result struct {
	content, sum, status string
	ok                   bool
}

func post(base string, cookie *http.Cookie, i int, size int64) result {
	content := fmt.Sprintf("upload bench %d", i)
	var head strings.Builder
	form := multipart.NewWriter(&head)
	if err := form.WriteField("content", content); err != nil {
		fail(err)
	}
	if _, err := form.CreateFormFile("image", fmt.Sprintf("PHOTO_%d.JPG", i)); err != nil {
		fail(err)
	}
	tail := "\r\n--" + form.Boundary() + "--\r\n"
	hash := sha256.New()
	body := io.MultiReader(strings.NewReader(head.String()),
		&image{n: size, rng: rand.New(rand.NewSource(int64(i) + 1)), hash: hash}, strings.NewReader(tail))
	req, err := http.NewRequest("POST", base+"/posts", body)
	if err != nil {
		fail(err)
	}
	req.ContentLength = int64(head.Len()) + size + int64(len(tail))
	req.Header.Set("Content-Type", form.FormDataContentType())
	req.AddCookie(cookie)
	resp, err := client.Do(req)
	if err != nil {
		return result{content: content, status: err.Error()}
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	ok := resp.StatusCode == http.StatusSeeOther && resp.Header.Get("Location") == "/posts"
	return result{content, hex.EncodeToString(hash.Sum(nil)), fmt.Sprint(resp.StatusCode), ok}
}

func main() {
	base := flag.String("base", "", "the server's address, http://host:port")
	size := flag.Int64("size", 256<<20, "bytes of each image")
	n := flag.Int("n", 8, "posts sent at once")
	email := flag.String("email", "upload-posts@bench.test", "e-mail of the admin registered")
	flag.Parse()

	cookie := session(*base, *email)
	results := make([]result, *n)
	var wg sync.WaitGroup
	start := time.Now()
	for i := 0; i < *n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			results[i] = post(*base, cookie, i, *size)
		}(i)
	}
	wg.Wait()
	elapsed := time.Since(start).Seconds()
	failed := false
	for _, r := range results {
		fmt.Printf("%s\t%s\t%s\n", r.content, r.sum, r.status)
		failed = failed || !r.ok
	}
	fmt.Fprintf(os.Stderr, "%d posts of %d MiB in %.1f s (%.0f MiB/s in all)\n", *n, *size>>20, elapsed,
		float64(int64(*n)*(*size))/elapsed/(1<<20))
	if failed {
		os.Exit(1)
	}
}
