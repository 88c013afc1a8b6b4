// gofs serves a directory under "/static/" with net/http's file server: the reference the static-file
// benchmark measures doorstep against.
//
//	gofs -addr 127.0.0.1:PORT -dir DIR
package main

import (
	"flag"
	"log"
	"net/http"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:8081", "listen address")
	dir := flag.String("dir", "static", "directory served under /static/")
	flag.Parse()
	http.Handle("/static/", http.StripPrefix("/static/", http.FileServer(http.Dir(*dir))))
	log.Fatal(http.ListenAndServe(*addr, nil))
}
