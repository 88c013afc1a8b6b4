// import-addresses FILE.csv [--good-lines]
//
// Loads addresses from a CSV file whose header names the address_database columns, with the database
// settings the server uses (.env in the working directory, then the environment). All or nothing unless
// --good-lines is given; every refused line is listed on standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "csv/csv.h"
#include "models/address_import.h"
#include "models/db.h"

namespace {

// Returns the exit status for main to pass on: 2 for wrong arguments, as against 1 for a file or
// import that failed.
int Usage() {
    std::fputs("usage: import-addresses FILE.csv [--good-lines]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    models::ImportMode mode = models::ImportMode::AllOrNothing;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--good-lines") {
            mode = models::ImportMode::GoodLines;
        } else if (path.empty() && !arg.starts_with("-")) {
            path = arg;
        } else {
            // A second file name, an unknown option or a lone "-" ends here, before any file or
            // database is touched.
            return Usage();
        }
    }
    if (path.empty()) {
        return Usage();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fmt::print(stderr, "import-addresses: {}: {}\n", path, std::strerror(errno));
        return 1;
    }
    csv::Reader reader(csv::FromFd(fd), models::kImportLimits);
    std::vector<std::string> header;
    // The header is read before the database is opened, so an empty or unreadable file is reported
    // without a connection. The result has two layers: no result means a read error, and a false
    // value means the end of the input.
    auto has_header = reader.next(header);
    if (!has_header || !*has_header) {
        fmt::print(stderr, "import-addresses: {}: {}\n", path,
                   has_header ? "the file is empty" : has_header.error());
        return 1;
    }

    models::InitDB();
    // The reader already stands past the header, so the import starts at the first data line.
    // InitDB must come first, since models::DB is dereferenced here.
    auto report =
        models::ImportAddresses(*models::DB, reader, models::GuessMapping(header), mode,
                                [](std::int64_t lines) { fmt::print(stderr, "\r{} lines read", lines); });
    ::close(fd);
    if (!report) {
        fmt::print(stderr, "\nimport-addresses: {}\n", report.error());
        return 1;
    }
    // The progress text ends without a newline, so each message from here on begins with one.
    for (const auto& refused : report->refused) {
        fmt::print(stderr, "\nline {}: {}", refused.line, refused.reason);
    }
    // The list may hold fewer lines than were refused: with 100 listed of 250 counted, this adds
    // "... and 150 more refused lines".
    if (report->refused_count > static_cast<std::int64_t>(report->refused.size())) {
        fmt::print(stderr, "\n... and {} more refused lines", report->refused_count - report->refused.size());
    }
    fmt::print(stderr, "\n");
    fmt::print("{} lines read, {} imported, {} refused{}\n", report->lines, report->imported,
               report->refused_count, report->stored ? "" : ": nothing was imported");
    // The status follows whether the import was stored, so an import stored with some lines
    // refused still exits with 0.
    return report->stored ? 0 : 1;
}
