#pragma once

// Files kept under one directory: the directory made when it is missing, each file created new (never over
// another one) and removed again when its contents could not be written whole, so no reader finds half a
// file.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace base {

// A step of keeping a file that failed: the errno it left, and the failure in words.
struct FileError {
    int code = 0;
    std::string
        message;  // "mkdir DIR: reason", "open PATH: reason", "close PATH: reason" or the writer's words
};

// A file the store has just created, open for writing.
struct NewFile {
    Fd fd;
    std::string name;  // below the store's directory
    std::string path;  // the directory, a slash and the name
};

// Writes a file's contents through its descriptor: the failure in words when not all was written.
using FileWriter = std::function<Result<void, std::string>(int fd)>;

class FileStore {
  public:
    FileStore(std::string dir, mode_t dirMode, mode_t fileMode)
        : dir_(std::move(dir)), dirMode_(dirMode), fileMode_(fileMode) {}

    std::string PathOf(std::string_view name) const;
    // Makes the directory unless it is there already; something else of that name fails as ENOTDIR.
    Result<void, FileError> MakeDir() const;
    // Creates the file in the directory, never over an existing one (EEXIST then).
    Result<NewFile, FileError> Create(std::string_view name) const;
    // Writes the file and closes it, checked: a failed close can mean the bytes never reached the disk. When
    // either fails the file is removed.
    static Result<void, FileError> Write(NewFile file, const FileWriter& write);

  private:
    std::string dir_;
    mode_t dirMode_;
    mode_t fileMode_;
};

}  // namespace base
