// Address import page: upload a CSV file, check the column mapping against its first lines, import.
// The uploaded file waits between the two steps under imports/ (never served), named by a random token.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file_store.h"
#include "base/numbers.h"
#include "base/result.h"
#include "csv/csv.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "log/logger.h"
#include "models/address_import.h"
#include "models/db.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// A relative path, so it depends on the working directory of the process. The store and the
// cleanup both use it and have to agree on it.
constexpr const char* kImportDir = "imports";
// Data lines shown in the preview, not counting the header.
constexpr std::size_t kSampleLines = 5;
constexpr std::int64_t kUploadMemory = 10 << 20;
// A file left behind by a preview that was never imported goes after this long.
constexpr std::chrono::hours kUploadLifetime{6};

// 32 random hex digits; nothing when the random source fails.
std::optional<std::string> NewToken() {
    // Sixteen bytes at two digits each make the 32 characters ValidToken insists on. The zero
    // padding matters: byte 10 must become "0a", or the token would come out too short.
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return std::nullopt;
    }
    std::string token;
    for (unsigned char b : bytes) {
        token += fmt::format("{:02x}", b);
    }
    return token;
}

// Only the tokens this page makes name a file, so nothing from the form can point elsewhere.
bool ValidToken(const std::string& token) {
    // Rules out slashes and dots, so the path built from a token stays inside the import
    // directory. Capital hex digits fail too, as NewToken writes lower case only.
    return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const base::FileStore& Uploads() {
    // Built on the first call and shared by later ones. Both modes grant access to the owner
    // alone.
    static const base::FileStore store(kImportDir, 0700, 0600);
    return store;
}

std::string UploadName(const std::string& token) {
    // 32 digits plus ".csv" make the 36 characters RemoveStaleUploads looks for, so a change of
    // the name has to be made there as well.
    return token + ".csv";
}

std::string UploadPath(const std::string& token) {
    return Uploads().PathOf(UploadName(token));
}

// Runs with each new upload, so no separate job is needed. It is best effort: an unreadable
// directory or a failed delete is passed over and does not stop the upload.
void RemoveStaleUploads() {
    DIR* dir = ::opendir(kImportDir);
    if (dir == nullptr) {
        return;
    }
    // Six hours are 21600 seconds; a file last modified before now minus 21600 goes. The name is
    // matched first, so other files in the directory are left alone.
    const auto cutoff = std::time(nullptr) - std::chrono::seconds(kUploadLifetime).count();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name.size() == 36 && name.ends_with(".csv") && ValidToken(name.substr(0, 32)) &&
            ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && st.st_mtime < cutoff) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

// Keeps the uploaded file under a fresh token until the import; the token, or the errno of the step that
// failed. Files older than kUploadLifetime go first.
base::Result<std::string, int> KeepUpload(const web::FilePart& file) {
    // The directory has to exist before the cleanup and Create use it, which covers the very first
    // upload.
    if (auto made = Uploads().MakeDir(); !made) {
        return base::Fail(made.error().code);
    }
    RemoveStaleUploads();
    std::optional<std::string> token = NewToken();
    if (!token) {
        return base::Fail(errno);
    }
    auto created = Uploads().Create(UploadName(*token));
    if (!created) {
        return base::Fail(created.error().code);
    }
    if (auto written = base::FileStore::Write(std::move(*created), [&](int fd) { return file.copy_to(fd); });
        !written) {
        return base::Fail(written.error().code);
    }
    return std::move(*token);
}

// All three stages share one template, and Step ("upload", "preview" or "report") tells it which
// one to show.
tmpl::Map PageData(web::Request& r, std::string_view step) {
    tmpl::Map data = AdminPageData(r, "Import addresses", "address");
    data.set("Step", step);
    return data;
}

void RenderUpload(web::ResponseWriter& w, web::Request& r, std::string_view error) {
    tmpl::Map data = PageData(r, "upload");
    data.set("Error", error);
    utils::Render(w, "address/import.html", data);
}

// The mapping choices: each target column with the file column chosen for it.
tmpl::Value MappingChoices(const models::ColumnMapping& mapping) {
    // Serves the preview with the guessed mapping and the report with the one the admin chose, so
    // the form can be offered again with the same choices.
    std::vector<tmpl::Value> columns;
    for (std::size_t c = 0; c < models::kImportColumnCount; ++c) {
        tmpl::Map column;
        column.set("Name", models::kImportColumns[c]);
        column.set("Required", models::ImportColumnRequired(c));
        column.set("Selected", mapping[c]);
        columns.emplace_back(std::move(column));
    }
    return tmpl::Value::list(std::move(columns));
}

// Stores the file first and then reads the stored copy, so what is previewed is what Import will
// open later by its token. Nothing is written to the database here.
void Preview(web::ResponseWriter& w, web::Request& r) {
    auto uploaded = r.form_file("file");
    if (!uploaded || (*uploaded)->size == 0) {
        RenderUpload(w, r, "Choose a CSV file to import.");
        return;
    }
    const web::FilePart* file = *uploaded;
    const auto kept = KeepUpload(*file);
    if (!kept) {
        logging::Line("Import upload error:", std::strerror(kept.error()));
        web::Error(w, "Could not keep the uploaded file", 500);
        return;
    }
    const std::string& token = *kept;
    const std::string path = UploadPath(token);
    const base::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        // Logged before the unlink, which could overwrite errno.
        logging::Line("Import upload error:", std::strerror(errno));
        ::unlink(path.c_str());
        web::Error(w, "Could not keep the uploaded file", 500);
        return;
    }
    // The reader borrows the descriptor, so the Fd is declared before it and closes after it is
    // gone. Import applies the same limits, so both steps read the file by the same rules.
    csv::Reader reader(csv::FromFd(in.get()), models::kImportLimits);
    std::vector<std::string> header;
    std::vector<tmpl::Value> sample;
    std::string problem;
    // next has three outcomes: an error, true with a record, or false at the end of the file. For
    // the header the end means an empty file; in the loop below it merely means fewer than five
    // sample lines.
    auto first = reader.next(header);
    if (!first || !*first) {
        problem = first ? "The file is empty." : first.error();
    }
    std::vector<std::string> fields;
    while (problem.empty() && sample.size() < kSampleLines) {
        auto more = reader.next(fields);
        if (!more) {
            problem = more.error();
        } else if (!*more) {
            break;
        } else {
            sample.emplace_back(fields);
        }
    }
    // A file that cannot be previewed is deleted at once, because its token is never handed out
    // and no import could ask for it.
    if (!problem.empty()) {
        ::unlink(path.c_str());
        RenderUpload(w, r, problem);
        return;
    }
    tmpl::Map data = PageData(r, "preview");
    data.set("Token", token);
    data.set("FileName", file->filename);
    data.set("Header", header);
    data.set("Sample", tmpl::Value::list(std::move(sample)));
    data.set("Columns", MappingChoices(models::GuessMapping(header)));
    utils::Render(w, "address/import.html", data);
}

void Import(web::ResponseWriter& w, web::Request& r) {
    const std::string token = r.form_value("token");
    // Has to come before UploadPath, since the token is form input and becomes part of a file
    // name.
    if (!ValidToken(token)) {
        RenderUpload(w, r, "The uploaded file has expired: upload it again.");
        return;
    }
    const std::string path = UploadPath(token);
    const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file already imported or removed by the cleanup ends up here, hence the advice to upload
    // again.
    if (!fd) {
        RenderUpload(w, r, "The uploaded file has expired: upload it again.");
        return;
    }
    models::ColumnMapping mapping;
    for (std::size_t c = 0; c < models::kImportColumnCount; ++c) {
        // A column's index as the form's choices write it; anything else chooses no column.
        const auto index =
            base::ParseInt(r.form_value(fmt::format("map_{}", models::kImportColumns[c])), {.plus = false});
        // -1 marks a target column with no file column. "3" gives 3, while "-2", "abc" and numbers
        // too large for an int give -1; the upper bound is tested before the cast.
        mapping[c] =
            index && *index >= 0 && *index <= std::numeric_limits<int>::max() ? static_cast<int>(*index) : -1;
    }
    // Anything but the exact word "good" selects the strict mode, so a missing field never leads
    // to a partial import.
    const auto mode =
        r.form_value("mode") == "good" ? models::ImportMode::GoodLines : models::ImportMode::AllOrNothing;

    csv::Reader reader(csv::FromFd(fd.get()), models::kImportLimits);
    std::vector<std::string> header;
    // Starts as an empty success, which is what gets reported when the header cannot be read.
    // Reading the header also moves the reader on, so ImportAddresses begins at the first data
    // line.
    pg::Result<models::ImportReport> report = models::ImportReport{};
    // A header that cannot be read leaves nothing to import.
    if (reader.next(header)) {
        if (auto missing = models::MissingImportColumn(mapping)) {
            logging::Line("Import error:", *missing);
            RenderUpload(w, r, *missing);
            return;
        }
        report = models::ImportAddresses(*models::DB, reader, mapping, mode);
    }
    if (!report) {
        logging::Line("Import error:", report.error());
        web::Error(w, "Import failed", 500);
        return;
    }
    // Kept while nothing was stored, so the good lines can still be imported without a second upload.
    if (report->stored) {
        ::unlink(path.c_str());
    }

    std::vector<tmpl::Value> refused;
    for (const auto& line : report->refused) {
        tmpl::Map item;
        item.set("Line", line.line);
        item.set("Reason", line.reason);
        refused.emplace_back(std::move(item));
    }
    tmpl::Map summary;
    summary.set("Lines", report->lines);
    summary.set("Imported", report->imported);
    summary.set("RefusedCount", report->refused_count);
    // Kept apart from RefusedCount, so the page can tell when the list holds fewer lines than were
    // refused.
    summary.set("Listed", static_cast<std::int64_t>(report->refused.size()));
    summary.set("Stored", report->stored);
    summary.set("GoodLines", mode == models::ImportMode::GoodLines);
    tmpl::Map data = PageData(r, "report");
    data.set("Report", std::move(summary));
    data.set("Refused", tmpl::Value::list(std::move(refused)));
    // Sent back together with the mapping, so the kept file can be imported again from the report.
    data.set("Token", token);
    data.set("Columns", MappingChoices(mapping));
    utils::Render(w, "address/import.html", data);
}

}  // namespace

void AddressImportHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        RenderUpload(w, r, "");
        return;
    }
    // The step can be read only after parsing, so both the upload and the import form must be sent
    // as multipart. Any step other than "import" is treated as a new upload.
    if (!r.parse_multipart_form(kUploadMemory)) {
        RenderUpload(w, r, "Choose a CSV file to import.");
        return;
    }
    if (r.form_value("step") == "import") {
        Import(w, r);
    } else {
        Preview(w, r);
    }
}

}  // namespace handlers
