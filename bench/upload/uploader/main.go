// uploader posts one multipart/form-data body with the registration fields and a file part of a given size,
// generated while it is sent (nothing is held in memory or on disk), and prints the answer's status,
// Location and the transfer rate.
//
//	uploader -url http://127.0.0.1:PORT/register -size BYTES -email ADDRESS
package main

import (
	"flag"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
	"strings"
	"time"
)

// filler yields n bytes of a line pattern that never holds a CR, so it cannot contain the boundary.
type filler struct{ n int64 }

func (f *filler) Read(p []byte) (int, error) {
	if f.n == 0 {
		return 0, io.EOF
	}
	if int64(len(p)) > f.n {
		p = p[:f.n]
	}
	for i := range p {
		if i%64 == 63 {
			p[i] = '\n'
		} else {
			p[i] = 'a' + byte(i%26)
		}
	}
	f.n -= int64(len(p))
	return len(p), nil
}

func main() {
	url := flag.String("url", "", "the form's address")
	size := flag.Int64("size", 1<<30, "bytes of the file part")
	email := flag.String("email", "upload@bench.test", "e-mail of the account registered")
	flag.Parse()

	var head strings.Builder
	form := multipart.NewWriter(&head)
	for _, field := range [][2]string{
		{"first_name", "Upload"}, {"last_name", "Bench"}, {"email", *email}, {"phone", "555-0100"},
		{"role", "1"}, {"password", "upload-bench"},
	} {
		if err := form.WriteField(field[0], field[1]); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
	if _, err := form.CreateFormFile("attachment", "big.bin"); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	tail := "\r\n--" + form.Boundary() + "--\r\n"
	length := int64(head.Len()) + *size + int64(len(tail))
	body := io.MultiReader(strings.NewReader(head.String()), &filler{n: *size}, strings.NewReader(tail))

	req, err := http.NewRequest("POST", *url, body)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	req.ContentLength = length
	req.Header.Set("Content-Type", form.FormDataContentType())
	client := &http.Client{
		Timeout:       5 * time.Minute,
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
	start := time.Now()
	resp, err := client.Do(req)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	elapsed := time.Since(start).Seconds()
	fmt.Printf("status %d, Location %q, %d bytes in %.1f s (%.0f MiB/s)\n", resp.StatusCode,
		resp.Header.Get("Location"), length, elapsed, float64(length)/elapsed/(1<<20))
	if resp.StatusCode != http.StatusSeeOther {
		os.Exit(1)
	}
}
