/*
 * Creates and fills files in one directory, reporting failures as an errno code with a message.
 * Create opens a new file and hands its descriptor to the caller, who passes it on to Write; Write
 * fills and closes it, and removes the file if either step fails.
 */
#include "base/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace base {
namespace {

FileError SysError(std::string_view op, std::string_view path, int code) {
    std::string message(op);
    message += ' ';
    message += path;
    message += ": ";
    message += std::strerror(code);
    return {code, std::move(message)};
}

}  // namespace

std::string FileStore::PathOf(std::string_view name) const {
    std::string path = dir_;
    path += '/';
    path += name;
    return path;
}

// An existing directory counts as success and keeps its mode. mkdir makes only the last level, so
// the parent must exist.
Result<void, FileError> FileStore::MakeDir() const {
    if (::mkdir(dir_.c_str(), dirMode_) == 0) {
        return {};
    }
    // Saved at once, because the stat call below may overwrite errno.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return {};
    }
    return Fail(SysError("mkdir", dir_, err == EEXIST ? ENOTDIR : err));
}

Result<NewFile, FileError> FileStore::Create(std::string_view name) const {
    NewFile file{Fd(), std::string(name), PathOf(name)};
    // O_EXCL makes open fail with EEXIST when the name is taken, so an existing file is never
    // truncated or shared.
    file.fd.reset(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode_));
    if (!file.fd) {
        return Fail(SysError("open", file.path, errno));
    }
    return file;
}

Result<void, FileError> FileStore::Write(NewFile file, const FileWriter& write) {
    std::optional<FileError> failed;
    // The code is whatever errno holds when the writer returns, so a failing writer should leave
    // it set.
    if (auto written = write(file.fd.get()); !written) {
        failed = FileError{errno, std::move(written.error())};
    }
    // Closed here rather than by the owner, so that a failed close is seen.
    if (::close(file.fd.release()) != 0 && !failed) {
        failed = SysError("close", file.path, errno);
    }
    // The first failure is the one reported; unlinking removes the partial file and frees its
    // name.
    if (failed) {
        ::unlink(file.path.c_str());
        return Fail(std::move(*failed));
    }
    return {};
}

}  // namespace base
